#include "twitter_api/twitterClient.h"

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

}  // namespace

HttpResult sendSigned(const TwitterClient& client, const HttpRequest& request) {
  std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
  if (!signedRequest) return {std::nullopt, signingFailure(request)};
  // The signature covers the address: sent elsewhere it would be refused,
  // and the refusal would blame the credentials.
  signedRequest->followRedirects = false;
  return sendRequest(*signedRequest);
}

StreamOutcome streamSigned(const TwitterClient& client, const HttpRequest& request,
                           StreamTransfer& transfer, const StreamTransfer::ChunkReader& reader,
                           std::chrono::milliseconds stallLimit) {
  std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
  if (!signedRequest) return {StreamEnd::kTransportFailure, 0, signingFailure(request)};
  return transfer.run(*signedRequest, reader, stallLimit);
}
