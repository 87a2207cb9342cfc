#include "oauthCheck.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>

#include "platform/base64.h"

namespace {

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

constexpr std::array<std::string_view, 7> kProtocolParameters = {
    "oauth_consumer_key", "oauth_nonce", "oauth_signature", "oauth_signature_method",
    "oauth_timestamp",    "oauth_token", "oauth_version"};

constexpr std::chrono::seconds kClockAllowance{300};
constexpr size_t kNonceBytes = 32;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string oauthEncode(std::string_view text) {
  CurlText encoded(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return encoded ? std::string(encoded.get()) : std::string();
}

std::string oauthDecode(std::string_view text) {
  int length = 0;
  CurlText decoded(
      curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length));
  return decoded ? std::string(decoded.get(), static_cast<size_t>(length)) : std::string();
}

OAuthPairs formPairs(std::string_view text) {
  OAuthPairs pairs;
  while (!text.empty()) {
    size_t ampersand = text.find('&');
    std::string item(text.substr(0, ampersand));
    text = ampersand == std::string_view::npos ? std::string_view() : text.substr(ampersand + 1);
    if (item.empty()) continue;
    std::replace(item.begin(), item.end(), '+', ' ');
    size_t equals = item.find('=');
    std::string_view view(item);
    if (equals == std::string::npos) {
      pairs.emplace_back(oauthDecode(view), "");
    } else {
      pairs.emplace_back(oauthDecode(view.substr(0, equals)), oauthDecode(view.substr(equals + 1)));
    }
  }
  return pairs;
}

std::string oauthBaseString(std::string_view method, std::string_view baseUri,
                            const OAuthPairs& parameters) {
  OAuthPairs encoded;
  for (const auto& [name, value] : parameters) {
    encoded.emplace_back(oauthEncode(name), oauthEncode(value));
  }
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [name, value] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized.append(name).append("=").append(value);
  }
  std::string upperMethod(method);
  std::transform(upperMethod.begin(), upperMethod.end(), upperMethod.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upperMethod + "&" + oauthEncode(baseUri) + "&" + oauthEncode(normalized);
}

std::string hmacSha1Base64(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string oauthSignature(std::string_view baseString, std::string_view consumerSecret,
                           std::string_view tokenSecret) {
  return hmacSha1Base64(oauthEncode(consumerSecret) + "&" + oauthEncode(tokenSecret), baseString);
}

OAuthCheck checkOAuth(const RecordedRequest& request, std::string_view origin,
                      const TwitterKeys& keys, std::chrono::system_clock::time_point now) {
  auto failed = [](std::string problem) { return OAuthCheck{false, std::move(problem)}; };

  std::string header = request.header("Authorization");
  constexpr std::string_view kScheme = "OAuth ";
  if (!header.starts_with(kScheme)) {
    return failed(header.empty() ? "no Authorization header"
                                 : "the Authorization header does not start with \"OAuth \"");
  }

  OAuthPairs protocol;  // decoded values, in header order
  std::string_view rest = std::string_view(header).substr(kScheme.size());
  for (;;) {
    size_t separator = rest.find(", ");
    std::string_view item = rest.substr(0, separator);
    size_t equals = item.find('=');
    bool wellFormed = equals != std::string_view::npos && item.size() >= equals + 3 &&
                      item[equals + 1] == '"' && item.back() == '"';
    std::string_view name = item.substr(0, equals);
    std::string_view value = wellFormed ? item.substr(equals + 2, item.size() - equals - 3) : "";
    if (!wellFormed || value.find('"') != std::string_view::npos) {
      return failed("parameter \"" + std::string(item) + "\" is not name=\"value\"");
    }
    std::string decoded = oauthDecode(value);
    if (oauthEncode(decoded) != value) {
      return failed("the value of " + std::string(name) + " is not percent-encoded");
    }
    protocol.emplace_back(name, std::move(decoded));
    if (separator == std::string_view::npos) break;
    rest = rest.substr(separator + 2);
  }

  std::string names;
  for (const auto& parameter : protocol) names += (names.empty() ? "" : ",") + parameter.first;
  std::string expectedNames;
  for (std::string_view name : kProtocolParameters) {
    expectedNames += (expectedNames.empty() ? "" : ",") + std::string(name);
  }
  if (names != expectedNames) {
    return failed("parameters " + names + " instead of " + expectedNames);
  }
  auto value = [&](size_t index) -> const std::string& { return protocol[index].second; };
  const std::string& consumerKey = value(0);
  const std::string& nonce = value(1);
  const std::string& signature = value(2);
  const std::string& method = value(3);
  const std::string& timestamp = value(4);
  const std::string& token = value(5);
  const std::string& version = value(6);

  if (consumerKey != keys.consumerKey) return failed("unknown consumer key " + quoted(consumerKey));
  if (token != keys.accessToken) return failed("unknown token " + quoted(token));
  if (method != "HMAC-SHA1") return failed("signature method " + quoted(method));
  if (version != "1.0") return failed("version " + quoted(version));

  std::optional<std::string> nonceBytes = base64Decode(nonce);
  if (!nonceBytes || nonceBytes->size() != kNonceBytes) {
    return failed("nonce " + quoted(nonce) + " is not 32 bytes in Base64");
  }

  long long seconds = 0;
  auto [end, error] =
      std::from_chars(timestamp.data(), timestamp.data() + timestamp.size(), seconds);
  if (timestamp.empty() || error != std::errc() || end != timestamp.data() + timestamp.size() ||
      timestamp.front() == '-') {
    return failed("time stamp " + quoted(timestamp) + " is not a number of seconds");
  }
  auto stamped = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  if (stamped < now - kClockAllowance || stamped > now + kClockAllowance) {
    return failed("time stamp " + timestamp + " is more than five minutes from now");
  }

  OAuthPairs signedParameters = formPairs(request.query);
  if (request.header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    for (auto& pair : formPairs(request.body)) signedParameters.push_back(std::move(pair));
  }
  for (const auto& parameter : protocol) {
    if (parameter.first != "oauth_signature") signedParameters.push_back(parameter);
  }
  std::string baseString =
      oauthBaseString(request.method, std::string(origin) + request.path, signedParameters);
  std::string expected = oauthSignature(baseString, keys.consumerSecret, keys.accessTokenSecret);
  if (signature != expected) {
    return failed("signature " + quoted(signature) + " does not match the base string " +
                  quoted(baseString));
  }
  return {true, {}};
}
