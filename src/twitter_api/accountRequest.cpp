#include "twitter_api/accountRequest.h"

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
