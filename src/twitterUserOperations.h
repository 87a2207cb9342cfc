// The account check at start-up and its printed summary. Main flow only; the
// check's outcome changes nothing else, and a failed check only says why in
// one log line.
#pragma once

#include <string>
#include <string_view>

#include "twitter_api/accountRequest.h"
#include "twitter_api/twitterClient.h"

struct TwitterUserData {
  std::string Name;        // "name"
  std::string ScreenName;  // "screen_name"
  std::string Email;       // "email"; only with e-mail access
  std::string Location;    // "location"
  std::string CreatedAt;   // "created_at", as received
};

// Asks Twitter whose credentials these are; an empty record, after one log
// line with the status and Twitter's message or the transport failure, when
// it cannot tell.
TwitterUserData getUserData(const TwitterClient& client);

// At most four lines: name and screen name, e-mail, location, creation time,
// each echoed through consoleSafe().
void printTwitterUserData(const TwitterUserData& user);

// The account as the API v2 check found it: the summary's fields and the
// account's user ID, which tells its own direct messages apart.
struct OwnAccount {
  TwitterUserData user;  // no Email: the API has none
  std::string Id;        // empty when the check got no usable answer
};

// The account as a 2/users/me record describes it, the creation time in the
// classic form.
OwnAccount ownAccountOf(const AccountRecord& record);

// Asks 2/users/me whose credentials these are; the creation time in the
// classic form. When it gets no usable answer it logs one line saying why and
// that the account's own messages are then recognised by `screenName`.
OwnAccount getOwnAccount(const TwitterClient& client, std::string_view screenName);
