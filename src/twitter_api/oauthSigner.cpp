#include "twitter_api/oauthSigner.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <new>

#include "platform/asciiText.h"
#include "platform/base64.h"
#include "platform/curlHandles.h"
#include "platform/unixTime.h"

// The escape functions are called without an easy handle, which libcurl
// ignores from 7.82.0 on.
static_assert(LIBCURL_VERSION_NUM >= 0x075200, "libcurl 7.82.0 or later is needed");

namespace {

// libcurl refuses to escape more than 8 MB in one call; escaping is byte by
// byte, so the pieces join up.
constexpr size_t kEscapePiece = 1024 * 1024;

constexpr std::string_view kSignatureMethod = "HMAC-SHA1";
constexpr std::string_view kVersion = "1.0";
constexpr size_t kNonceBytes = 32;

// Form decoding: '+' stands for a space, then percent-decoding. The text comes
// from a URL that libcurl parsed, so its length fits an int; an empty one
// passes 0, and libcurl's strlen() then finds the NUL that std::string keeps.
std::string formDecode(std::string_view text) {
  std::string plus(text);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  int decodedLength = 0;
  CurlText decoded(
      curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &decodedLength));
  if (decoded == nullptr) throw std::bad_alloc();
  return std::string(decoded.get(), static_cast<size_t>(decodedLength));
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart part, unsigned int flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

struct ParsedUrl {
  std::string baseUri;
  OAuthParams queryParams;  // decoded
};

OAuthParams decodedQuery(std::string_view query) {
  OAuthParams params;
  while (!query.empty()) {
    size_t end = std::min(query.find('&'), query.size());
    std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) continue;
    size_t equals = std::min(pair.find('='), pair.size());
    std::string_view value = equals < pair.size() ? pair.substr(equals + 1) : std::string_view();
    params.emplace_back(formDecode(pair.substr(0, equals)), formDecode(value));
  }
  return params;
}

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  UrlHandle url(curl_url());
  if (url == nullptr) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = urlPart(url.get(), CURLUPART_SCHEME, 0);
  std::optional<std::string> host = urlPart(url.get(), CURLUPART_HOST, 0);
  std::optional<std::string> path = urlPart(url.get(), CURLUPART_PATH, 0);
  if (!scheme || !host || !path) return std::nullopt;
  *scheme = asciiLower(*scheme);
  // The base URI rules know the default ports of these two only.
  if (*scheme != "http" && *scheme != "https") return std::nullopt;

  ParsedUrl parsed;
  parsed.baseUri = *scheme + "://" + asciiLower(*host);
  // Absent when the URL names none or names the scheme's default port.
  if (auto port = urlPart(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    parsed.baseUri += ":" + *port;
  }
  parsed.baseUri += *path;  // libcurl gives "/" for an empty path
  if (auto query = urlPart(url.get(), CURLUPART_QUERY, 0)) {
    parsed.queryParams = decodedQuery(*query);
  }
  return parsed;
}

std::string normalisedParameters(const OAuthParams& queryParams, const OAuthParams& extraParams) {
  OAuthParams encoded;
  encoded.reserve(queryParams.size() + extraParams.size());
  for (const OAuthParams* params : {&queryParams, &extraParams}) {
    for (const auto& [name, value] : *params) {
      encoded.emplace_back(oauthPercentEncode(name), oauthPercentEncode(value));
    }
  }
  std::sort(encoded.begin(), encoded.end());
  std::string joined;
  for (const auto& [name, value] : encoded) {
    if (!joined.empty()) joined += '&';
    joined.append(name).append("=").append(value);
  }
  return joined;
}

}  // namespace

std::string oauthPercentEncode(std::string_view text) {
  std::string encoded;
  for (size_t start = 0; start < text.size(); start += kEscapePiece) {
    size_t length = std::min(kEscapePiece, text.size() - start);
    CurlText piece(curl_easy_escape(nullptr, text.data() + start, static_cast<int>(length)));
    if (piece == nullptr) throw std::bad_alloc();
    encoded += piece.get();
  }
  return encoded;
}

std::optional<std::string> signatureBaseString(std::string_view method, std::string_view url,
                                               const OAuthParams& extraParams) {
  std::optional<ParsedUrl> parsed = parseUrl(url);
  if (!parsed) return std::nullopt;
  return asciiUpper(std::string(method)) + "&" + oauthPercentEncode(parsed->baseUri) + "&" +
         oauthPercentEncode(normalisedParameters(parsed->queryParams, extraParams));
}

std::string hmacSha1Signature(std::string_view baseString, std::string_view consumerSecret,
                              std::string_view tokenSecret) {
  std::string key = oauthPercentEncode(consumerSecret) + "&" + oauthPercentEncode(tokenSecret);
  if (key.size() > INT_MAX) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  unsigned char* result = HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
                               reinterpret_cast<const unsigned char*>(baseString.data()),
                               baseString.size(), digest.data(), &digestLength);
  if (result == nullptr) return {};
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digestLength));
}

std::optional<std::string> freshNonce() {
  std::array<unsigned char, kNonceBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> authorizationHeader(const OAuthCredentials& credentials,
                                               std::string_view method, std::string_view url,
                                               std::string_view nonce, std::string_view timestamp) {
  OAuthParams params = {
      {"oauth_consumer_key", credentials.consumerKey},
      {"oauth_nonce", std::string(nonce)},
      {"oauth_signature_method", std::string(kSignatureMethod)},
      {"oauth_timestamp", std::string(timestamp)},
      {"oauth_token", credentials.token},
      {"oauth_version", std::string(kVersion)},
  };
  std::optional<std::string> baseString = signatureBaseString(method, url, params);
  if (!baseString) return std::nullopt;
  std::string signature =
      hmacSha1Signature(*baseString, credentials.consumerSecret, credentials.tokenSecret);
  // Only a failing HMAC leaves it empty, and an unsigned request must not go out.
  if (signature.empty()) return std::nullopt;
  params.emplace_back("oauth_signature", std::move(signature));
  for (auto& [name, value] : params) {
    name = oauthPercentEncode(name);
    value = oauthPercentEncode(value);
  }
  std::sort(params.begin(), params.end());

  std::string header = "OAuth ";
  std::string_view separator;
  for (const auto& [name, value] : params) {
    header.append(separator).append(name).append("=\"").append(value).append("\"");
    separator = ", ";
  }
  return header;
}

std::optional<HttpRequest> signedCopy(const OAuthCredentials& credentials,
                                      const HttpRequest& request) {
  std::optional<std::string> nonce = freshNonce();
  if (!nonce) return std::nullopt;
  std::optional<std::string> header = authorizationHeader(credentials, request.method, request.url,
                                                          *nonce, std::to_string(unixNow()));
  if (!header) return std::nullopt;
  HttpRequest copy = request;
  copy.headers.push_back("Authorization: " + *header);
  return copy;
}
