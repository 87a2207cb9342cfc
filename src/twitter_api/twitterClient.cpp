#include "twitter_api/twitterClient.h"

#include "platform/secretMask.h"

std::string twitterBaseAddress(std::string_view endpoint, std::string_view defaultEndpoint,
                               std::string_view versionPath) {
  std::string base(endpoint.empty() ? defaultEndpoint : endpoint);
  if (base.back() != '/') base.push_back('/');
  return base.append(versionPath);
}

namespace {

std::string signingFailure(const HttpRequest& request) {
  return request.method + " " + redactedUrl(request.url) + ": the request cannot be signed";
}

// The value of the request's Authorization header, or "".
std::string authorizationOf(const HttpRequest& request) {
  constexpr std::string_view kName = "Authorization: ";
  for (const std::string& header : request.headers) {
    if (header.starts_with(kName)) return header.substr(kName.size());
  }
  return {};
}

}  // namespace

HttpResult sendSigned(const TwitterClient& client, const HttpRequest& request) {
  std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
  if (!signedRequest) return {std::nullopt, signingFailure(request)};
  // The signature covers the address: sent elsewhere it would be refused,
  // and the refusal would blame the credentials.
  signedRequest->followRedirects = false;
  HttpResult result = sendRequest(*signedRequest);
  // An error answer is quoted in log lines; one that reflects the request
  // must not carry its signature or the tokens there, nor may the address a
  // redirect names.
  if (result.response && (result.response->status < 200 || result.response->status > 299)) {
    std::string authorization = authorizationOf(*signedRequest);
    result.response->body = withSecretsMasked(result.response->body, {authorization});
    result.response->unfollowedRedirect =
        withSecretsMasked(result.response->unfollowedRedirect, {authorization});
  }
  return result;
}

StreamOutcome streamSigned(const TwitterClient& client, const HttpRequest& request,
                           StreamTransfer& transfer, const StreamTransfer::ChunkReader& reader,
                           std::chrono::milliseconds stallLimit) {
  std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
  if (!signedRequest) return {StreamEnd::kTransportFailure, 0, signingFailure(request)};
  return transfer.run(*signedRequest, reader, stallLimit);
}
