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

// An error answer is quoted in log lines; one that reflects the request must
// not carry its signature or the tokens there, nor may the address a
// redirect names.
HttpResult withAuthorizationMasked(HttpResult result, const HttpRequest& sent) {
  if (result.response && (result.response->status < 200 || result.response->status > 299)) {
    std::string authorization = authorizationOf(sent);
    result.response->body = withSecretsMasked(result.response->body, {authorization});
    result.response->unfollowedRedirect =
        withSecretsMasked(result.response->unfollowedRedirect, {authorization});
  }
  return result;
}

bool takesBearer(const TwitterClient& client, const HttpRequest& request) {
  return client.bearer && !client.apiV2Base.empty() && request.url.starts_with(client.apiV2Base);
}

HttpRequest withBearer(const HttpRequest& request, const std::string& token) {
  HttpRequest copy = request;
  copy.headers.push_back("Authorization: Bearer " + token);
  return copy;
}

HttpResult sendAuthorized(const HttpRequest& request) {
  return withAuthorizationMasked(sendRequest(request), request);
}

// The result for a request that has no token to go with: it fails unsent,
// like one to an unreachable server, and says so; X is not made to answer it.
HttpResult withoutToken(const HttpRequest& request, const BearerToken& token) {
  std::string why = token.refused ? "not sent: there is no OAuth 2.0 access token" : token.failure;
  return {std::nullopt, request.method + " " + redactedUrl(request.url) + ": " + why};
}

HttpResult sendWithBearer(BearerTokenSource& source, const HttpRequest& request) {
  BearerToken token = source.current();
  if (token.token.empty()) return withoutToken(request, token);
  HttpResult result = sendAuthorized(withBearer(request, token.token));
  if (!result.response || result.response->status != 401) return result;
  BearerToken renewed = source.renewedAfterRefusal(token.token);
  if (renewed.token.empty()) return result;
  return sendAuthorized(withBearer(request, renewed.token));
}

}  // namespace

HttpResult sendSigned(const TwitterClient& client, const HttpRequest& request) {
  if (takesBearer(client, request)) return sendWithBearer(*client.bearer, request);
  std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
  if (!signedRequest) return {std::nullopt, signingFailure(request)};
  // The signature covers the address: sent elsewhere it would be refused,
  // and the refusal would blame the credentials.
  signedRequest->followRedirects = false;
  return sendAuthorized(*signedRequest);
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
