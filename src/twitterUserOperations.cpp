#include "twitterUserOperations.h"

#include "color.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/settingsDecoder.h"
#include "twitter_api/accountRequest.h"
#include "twitter_api/twitterTime.h"

TwitterUserData getUserData(const TwitterClient& client) {
  TwitterUserData user;
  HttpResult result = sendSigned(client, verifyCredentialsRequest(client));
  // A failed check is only information for the user: it leaves the record
  // empty, and Twitter's error list is not shown.
  if (!result.response) return user;
  long status = result.response->status;
  if (status < 200 || status > 299 || status == 204) return user;
  decodeTextFields(result.response->body, {{"name", &user.Name},
                                           {"screen_name", &user.ScreenName},
                                           {"email", &user.Email},
                                           {"location", &user.Location},
                                           {"created_at", &user.CreatedAt}});
  return user;
}

void printTwitterUserData(const TwitterUserData& user) {
  writeOut("username: ");
  Color::Cyan(user.Name + " @" + user.ScreenName);
  if (!user.Email.empty()) {
    writeOut("Email ");
    Color::Red(user.Email);
  }
  if (!user.Location.empty()) {
    writeOut("Location: ");
    Color::Red(user.Location);
  }
  writeOut("user created on: ");
  Color::Cyan(user.CreatedAt);
}

namespace {

// Why `result` holds no account; empty when `account` got one.
std::string readOwnAccount(const HttpRequest& request, const HttpResult& result,
                           OwnAccount& account) {
  if (!result.response) return result.failure;
  std::string where = "GET " + redactedUrl(request.url.substr(0, request.url.find('?'))) + ": ";
  long status = result.response->status;
  if (status < 200 || status > 299) return where + "status " + std::to_string(status);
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
