#include "twitterUserOperations.h"

#include "color.h"
#include "platform/console.h"
#include "platform/settingsDecoder.h"
#include "twitter_api/accountRequest.h"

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
