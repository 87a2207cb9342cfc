#include "twitter_api/accountRequest.h"

#include <optional>

#include "platform/jsonText.h"
#include "platform/textFields.h"
#include "twitter_api/oauthSigner.h"

HttpRequest verifyCredentialsRequest(const TwitterClient& client) {
  // Query parameters in name order, as they are signed.
  std::string verifyParams = "include_email=true&skip_status=true";
  return HttpRequest{
      "GET", client.restBase + "account/" + "verify_credentials.json?" + verifyParams, {}, {}};
}

HttpRequest usersMeRequest(const TwitterClient& client) {
  return HttpRequest{"GET",
                     client.apiV2Base + "users/me?user.fields=" +
                         oauthPercentEncode("created_at,location,username,name"),
                     {},
                     {}};
}

AccountRecord accountRecordOf(std::string_view body) {
  AccountRecord record;
  nlohmann::ordered_json answer = parseRepairingJson(body);
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (data == answer.end()) return record;
  decodeParsedTextFields(*data, {{"id", &record.id},
                                 {"name", &record.name},
                                 {"username", &record.username},
                                 {"location", &record.location},
                                 {"created_at", &record.createdAt}});
  return record;
}

ApiAnswer<AccountRecord> fetchOwnAccount(const TwitterClient& client) {
  return sendApiRequest<AccountRecord>(
      client, usersMeRequest(client),
      [](std::string_view body) { return std::optional(accountRecordOf(body)); }, "an account");
}

std::string namesNoAccount(const TwitterClient& client) {
  return requestAddress(usersMeRequest(client)) + ": the answer names no account";
}
