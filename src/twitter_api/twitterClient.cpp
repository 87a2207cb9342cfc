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

bool takesBearer(const TwitterClient& client, const HttpRequest& request) {
  return client.bearer && !client.apiV2Base.empty() && request.url.starts_with(client.apiV2Base);
}

HttpRequest withBearer(const HttpRequest& request, const std::string& token) {
  HttpRequest copy = request;
  copy.headers.push_back("Authorization: Bearer " + token);
  return copy;
}

// The answer for a request that has no token to go with: a passing lack is a
// failure like an unreachable server, a final one is what X says to a
// request without valid credentials.
HttpResult withoutToken(const HttpRequest& request, const BearerToken& token) {
  if (token.refused) return {HttpResponse{401, {}, {}, {}}, {}};
  return {std::nullopt, request.method + " " + redactedUrl(request.url) + ": " + token.failure};
}

HttpResult sendWithBearer(BearerTokenSource& source, const HttpRequest& request) {
  BearerToken token = source.current();
  if (token.token.empty()) return withoutToken(request, token);
  HttpResult result = sendRequest(withBearer(request, token.token));
  if (!result.response || result.response->status != 401) return result;
  BearerToken renewed = source.renewedAfterRefusal(token.token);
  if (renewed.token.empty()) return result;
  return sendRequest(withBearer(request, renewed.token));
}

}  // namespace

HttpResult sendSigned(const TwitterClient& client, const HttpRequest& request) {
  if (takesBearer(client, request)) return sendWithBearer(*client.bearer, request);
  std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
  if (!signedRequest) return {std::nullopt, signingFailure(request)};
  return sendRequest(*signedRequest);
}

StreamOutcome streamSigned(const TwitterClient& client, const HttpRequest& request,
                           StreamTransfer& transfer, const StreamTransfer::ChunkReader& reader,
                           std::chrono::milliseconds stallLimit) {
  if (takesBearer(client, request)) {
    BearerToken token = client.bearer->current();
    if (token.refused) return {StreamEnd::kNotAccepted, 401, {}};
    if (token.token.empty()) {
      return {StreamEnd::kTransportFailure, 0,
              request.method + " " + redactedUrl(request.url) + ": " + token.failure};
    }
    return transfer.run(withBearer(request, token.token), reader, stallLimit);
  }
  std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
  if (!signedRequest) return {StreamEnd::kTransportFailure, 0, signingFailure(request)};
  return transfer.run(*signedRequest, reader, stallLimit);
}
