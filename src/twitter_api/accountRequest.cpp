#include "twitter_api/accountRequest.h"

HttpRequest verifyCredentialsRequest(const TwitterClient& client) {
  // Query parameters in name order, as they are signed.
  std::string verifyParams = "include_email=true&skip_status=true";
  return HttpRequest{
      "GET", client.restBase + "account/" + "verify_credentials.json?" + verifyParams, {}, {}};
}
