// The account check requests: who the configured credentials belong to, by
// v1.1 verify_credentials and by v2 2/users/me, and the reading of the
// latter's answer. Pure but for fetchOwnAccount(), which sends; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/httpClient.h"
#include "twitter_api/apiAnswer.h"
#include "twitter_api/twitterClient.h"

// GET account/verify_credentials.json with e-mail and without the latest
// status, to be sent through sendSigned().
HttpRequest verifyCredentialsRequest(const TwitterClient& client);

// GET 2/users/me with the fields the summary shows, to be sent through
// sendSigned(): the account check of the API v2 intakes and wrenrelay-keys.
HttpRequest usersMeRequest(const TwitterClient& client);

// What 2/users/me's "data" says of the account, as given (its keys matched
// by the rules of platform/textFields.h); empty where it says nothing.
struct AccountRecord {
  std::string id;
  std::string name;
  std::string username;
  std::string location;
  std::string createdAt;  // ISO 8601
};

// The record of a 2/users/me answer; all empty when the body is no JSON
// object with "data".
AccountRecord accountRecordOf(std::string_view body);

// Sends usersMeRequest(). A 2xx is kAnswer whatever its record: one that
// names no account has an empty id.
ApiAnswer<AccountRecord> fetchOwnAccount(const TwitterClient& client);

// "GET <address>: the answer names no account", for a record without a
// usable ID.
std::string namesNoAccount(const TwitterClient& client);
