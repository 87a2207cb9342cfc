#include "twitterUserOperations.h"

#include <optional>

#include "color.h"
#include "platform/console.h"
#include "platform/logLine.h"
#include "platform/textFields.h"
#include "twitter_api/accountRequest.h"
#include "twitter_api/errorAnswer.h"
#include "twitter_api/twitterTime.h"

namespace {

// Why the check's answer holds no account record, or nullopt when it does.
std::optional<std::string> accountCheckProblem(const HttpResult& result) {
  if (!result.response) return failureReason(result);
  long status = result.response->status;
  if (status < 200 || status > 299 || status == 204) return failureReason(result);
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

OwnAccount ownAccountOf(const AccountRecord& record) {
  OwnAccount account{{record.name, record.username, {}, record.location, record.createdAt},
                     record.id};
  if (!account.user.CreatedAt.empty()) {
    account.user.CreatedAt = classicTwitterTime(account.user.CreatedAt);
  }
  return account;
}

OwnAccount getOwnAccount(const TwitterClient& client, std::string_view screenName) {
  ApiAnswer<AccountRecord> answer = fetchOwnAccount(client);
  OwnAccount account = ownAccountOf(answer.body);
  std::string failure = answer.outcome != ApiOutcome::kAnswer ? answer.failure
                        : account.Id.empty()                  ? namesNoAccount(client)
                                                              : std::string();
  if (!failure.empty()) {
    logLine(failure + "; the account's own messages are recognised by screenName \"" +
            std::string(screenName) + "\" instead");
  }
  return account;
}
