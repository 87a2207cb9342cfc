#include "twitterUserOperations.h"

#include <optional>

#include "color.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/textFields.h"
#include "twitter_api/accountRequest.h"
#include "twitter_api/errorAnswer.h"
#include "twitter_api/twitterTime.h"

namespace {

// Why the check's answer holds no account record, or nullopt when it does.
std::optional<std::string> accountCheckProblem(const HttpResult& result) {
  if (!result.response) return failedExchangeReason(result);
  long status = result.response->status;
  if (status < 200 || status > 299 || status == 204) return failedExchangeReason(result);
  // The body itself stays out of the log: it is Twitter's, not the user's to fix.
  if (jsonObjectProblem(result.response->body)) {
    return "status " + std::to_string(status) + ": the answer is not a JSON object";
  }
  return std::nullopt;
}

}  // namespace

TwitterUserData getUserData(const TwitterClient& client) {
  TwitterUserData user;
  HttpResult result = sendSigned(client, verifyCredentialsRequest(client));
  // A failed check is only information for the user: it leaves the record
  // empty and says why in one log line, before the empty summary shows.
  if (std::optional<std::string> problem = accountCheckProblem(result)) {
    logLine("account check failed: " + *problem);
    return user;
  }
  decodeTextFields(result.response->body, {{"name", &user.Name},
                                           {"screen_name", &user.ScreenName},
                                           {"email", &user.Email},
                                           {"location", &user.Location},
                                           {"created_at", &user.CreatedAt}});
  return user;
}

// The record's texts are Twitter's, typed by whoever owns the account, so
// only their console-safe form is echoed.
void printTwitterUserData(const TwitterUserData& user) {
  writeOut("username: ");
  Color::Cyan(consoleSafe(user.Name + " @" + user.ScreenName));
  if (!user.Email.empty()) {
    writeOut("Email ");
    Color::Red(consoleSafe(user.Email));
  }
  if (!user.Location.empty()) {
    writeOut("Location: ");
    Color::Red(consoleSafe(user.Location));
  }
  writeOut("user created on: ");
  Color::Cyan(consoleSafe(user.CreatedAt));
}

namespace {

// Why `result` holds no account; empty when `account` got one.
std::string readOwnAccount(const HttpRequest& request, const HttpResult& result,
                           OwnAccount& account) {
  if (!result.response) return result.failure;
  std::string where = "GET " + redactedUrl(request.url.substr(0, request.url.find('?'))) + ": ";
  long status = result.response->status;
  if (status < 200 || status > 299) return where + failedExchangeReason(result);
  nlohmann::ordered_json answer = parseRepairingJson(result.response->body);
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (!answer.is_object() || data == answer.end()) return where + "the answer names no account";
  decodeParsedTextFields(*data, {{"id", &account.Id},
                                 {"name", &account.user.Name},
                                 {"username", &account.user.ScreenName},
                                 {"location", &account.user.Location},
                                 {"created_at", &account.user.CreatedAt}});
  if (!account.user.CreatedAt.empty()) {
    account.user.CreatedAt = classicTwitterTime(account.user.CreatedAt);
  }
  if (account.Id.empty()) return where + "the answer names no account";
  return {};
}

}  // namespace

OwnAccount getOwnAccount(const TwitterClient& client, std::string_view screenName) {
  OwnAccount account;
  HttpRequest request = usersMeRequest(client);
  std::string failure = readOwnAccount(request, sendSigned(client, request), account);
  if (!failure.empty()) {
    logLine(failure + "; the account's own messages are recognised by screenName \"" +
            std::string(screenName) + "\" instead");
  }
  return account;
}
