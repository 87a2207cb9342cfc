#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "twitter_api/oauthSigner.h"

namespace {

// Twitter developer documentation, "Creating a signature" and "Authorizing a
// request" (the api.twitter.com/1.1 pages).
const OAuthCredentials kTwitterCredentials = {"xvz1evFS4wEEPTGEFPHBog",
                                              "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                                              "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                                              "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"};
const std::string kTwitterNonce = "kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg";
const std::string kTwitterTimestamp = "1318622958";
const OAuthParams kTwitterProtocolParams = {
    {"oauth_consumer_key", kTwitterCredentials.consumerKey},
    {"oauth_nonce", kTwitterNonce},
    {"oauth_signature_method", "HMAC-SHA1"},
    {"oauth_timestamp", kTwitterTimestamp},
    {"oauth_token", kTwitterCredentials.token},
    {"oauth_version", "1.0"},
};
const std::string kDmEventsUrl =
    "https://api.twitter.com/2/"
    "dm_events?dm_event.fields=id,text,event_type,created_at,sender_id,dm_conversation_id&event_"
    "types=MessageCreate&expansions=sender_id&user.fields=username,name&max_results=50&"
    "pagination_token=18LAA581J5II7LA00C00ZZZZ";
const std::string kDmEventsBaseString =
    "GET&https%3A%2F%2Fapi.twitter.com%2F2%2Fdm_events&dm_event.fields%3Did%252Ctext%252Cevent_"
    "type%252Ccreated_at%252Csender_id%252Cdm_conversation_id%26event_types%3DMessageCreate%"
    "26expansions%3Dsender_id%26max_results%3D50%26oauth_consumer_key%3Dxvz1evFS4wEEPTGEFPHBog%"
    "26oauth_nonce%3DkYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg%26oauth_signature_method%3DHMAC-"
    "SHA1%26oauth_timestamp%3D1318622958%26oauth_token%3D370773112-"
    "GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb%26oauth_version%3D1.0%26pagination_token%"
    "3D18LAA581J5II7LA00C00ZZZZ%26user.fields%3Dusername%252Cname";
const std::string kTwitterStatus = "Hello Ladies + Gentlemen, a signed OAuth request!";
const std::string kTwitterBaseString =
    "POST&https%3A%2F%2Fapi.twitter.com%2F1.1%2Fstatuses%2Fupdate.json&include_entities%3Dtrue%"
    "26oauth_consumer_key%3Dxvz1evFS4wEEPTGEFPHBog%26oauth_nonce%"
    "3DkYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg%26oauth_signature_method%3DHMAC-SHA1%26oauth_"
    "timestamp%3D1318622958%26oauth_token%3D370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb%"
    "26oauth_version%3D1.0%26status%3DHello%2520Ladies%2520%252B%2520Gentlemen%252C%2520a%"
    "2520signed%2520OAuth%2520request%2521";

OAuthParams withParams(OAuthParams params, const OAuthParams& more) {
  params.insert(params.end(), more.begin(), more.end());
  return params;
}

// The third part of a base string, decoded: the normalised parameters.
std::string parametersPart(const std::string& baseString) {
  return baseString.substr(baseString.find('&', baseString.find('&') + 1) + 1);
}

// The name="value" pairs of an "Authorization: OAuth ..." header, values as sent.
OAuthParams headerParams(const std::string& header) {
  const std::string prefix = "Authorization: OAuth ";
  if (header.rfind(prefix, 0) != 0) return {};
  OAuthParams params;
  std::string_view rest = std::string_view(header).substr(prefix.size());
  while (!rest.empty()) {
    size_t equals = rest.find("=\"");
    size_t close = rest.find('"', equals + 2);
    if (equals == std::string_view::npos || close == std::string_view::npos) return {};
    params.emplace_back(rest.substr(0, equals), rest.substr(equals + 2, close - equals - 2));
    rest.remove_prefix(close + 1);
    if (rest.rfind(", ", 0) == 0) rest.remove_prefix(2);
  }
  return params;
}

std::string paramValue(const OAuthParams& params, std::string_view name) {
  auto found = std::find_if(params.begin(), params.end(),
                            [&](const auto& param) { return param.first == name; });
  return found == params.end() ? std::string() : found->second;
}

std::string percentDecoded(const std::string& text) {
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  std::string plain(decoded, static_cast<size_t>(length));
  curl_free(decoded);
  return plain;
}

// The number of bytes a padded standard Base64 text stands for, or -1.
int base64DecodedLength(const std::string& text) {
  std::vector<unsigned char> bytes(text.size());
  int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) return -1;
  return length - static_cast<int>(std::count(text.begin(), text.end(), '='));
}

TEST(OAuthSignatureBase, MatchesPublishedExamples) {
  static const struct {
    const char* source;
    const char* method;
    std::string url;
    OAuthParams extraParams;
    std::string consumerSecret, tokenSecret;
    std::string baseString;
    std::string signature;  // empty where the source publishes none
  } cases[] = {
      {"Twitter, Creating a signature", "POST", "https://api.twitter.com/1.1/statuses/update.json",
       withParams(kTwitterProtocolParams,
                  {{"status", kTwitterStatus}, {"include_entities", "true"}}),
       kTwitterCredentials.consumerSecret, kTwitterCredentials.tokenSecret, kTwitterBaseString,
       "hCtSmYh+iHYCEqBWrE7C7hYmtUk="},
      {"Twitter, include_entities in the query", "POST",
       "https://api.twitter.com/1.1/statuses/update.json?include_entities=true",
       withParams(kTwitterProtocolParams, {{"status", kTwitterStatus}}),
       kTwitterCredentials.consumerSecret, kTwitterCredentials.tokenSecret, kTwitterBaseString,
       "hCtSmYh+iHYCEqBWrE7C7hYmtUk="},
      // RFC 5849 section 1.2 with the base string of section 3.4.1; the
      // signature printed in section 3.1 is a known erratum and not used.
      {"RFC 5849 1.2",
       "GET",
       "http://photos.example.net/photos?file=vacation.jpg&size=original",
       {{"oauth_consumer_key", "dpf43f3p2l4k3l03"},
        {"oauth_token", "nnch734d00sl2jdk"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131202"},
        {"oauth_nonce", "chapoH"}},
       "kd94hf93k423kf44",
       "pfkkdhi9sl3r4s00",
       "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_key%"
       "3Ddpf43f3p2l4k3l03%26oauth_nonce%3DchapoH%26oauth_signature_method%3DHMAC-SHA1%26oauth_"
       "timestamp%3D137131202%26oauth_token%3Dnnch734d00sl2jdk%26size%3Doriginal",
       "MdpQcU8iPSUjWoN/UDMsK2sui9I="},
      // Not published by X: computed with oauthlib's RFC 5849 functions and
      // cross-checked with a plain HMAC-SHA1 over the same base string, for a
      // 2/dm_events request whose query values hold commas (%252C in the
      // base string), with the credentials, nonce and time stamp of
      // Twitter's "Creating a signature" example.
      {"2/dm_events with comma-holding query values", "GET", kDmEventsUrl, kTwitterProtocolParams,
       kTwitterCredentials.consumerSecret, kTwitterCredentials.tokenSecret, kDmEventsBaseString,
       "fEY361ftay1QJxDvW3Ko+pMxgvE="},
      // RFC 5849 3.4.1.1 and 3.4.1.3: duplicate names sorted by value, empty
      // values, an encoded name, '+' in a form value, a doubly encoded value.
      {"RFC 5849 3.4.1.1",
       "POST",
       "http://example.com/request?b5=%3D%253D&a3=a&c%40=&a2=r%20b",
       {{"c2", ""},
        {"a3", "2 q"},
        {"oauth_consumer_key", "9djdj82h48djs9d2"},
        {"oauth_token", "kkk9d7dh3k39sjv7"},
        {"oauth_signature_method", "HMAC-SHA1"},
        {"oauth_timestamp", "137131201"},
        {"oauth_nonce", "7d8f3e4a"}},
       "",
       "",
       "POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%3Da%26b5%3D%"
       "253D%25253D%26c%2540%3D%26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%"
       "3D7d8f3e4a%26oauth_signature_method%3DHMAC-SHA1%26oauth_timestamp%3D137131201%26oauth_"
       "token%3Dkkk9d7dh3k39sjv7",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    std::optional<std::string> baseString = signatureBaseString(c.method, c.url, c.extraParams);
    ASSERT_TRUE(baseString.has_value()) << c.url;
    EXPECT_EQ(*baseString, c.baseString) << c.url;
    if (!c.signature.empty()) {
      EXPECT_EQ(hmacSha1Signature(*baseString, c.consumerSecret, c.tokenSecret), c.signature);
    }
  }
}

TEST(OAuthSignatureBase, EncodesTheSecretsInTheKey) {
  // Unencoded, both keys would read "a&b&c".
  EXPECT_NE(hmacSha1Signature("base", "a&b", "c"), hmacSha1Signature("base", "a", "b&c"));
}

TEST(OAuthAuthorizationHeader, MatchesTheDocumentedHeader) {
  // Twitter developer documentation: the header layout of "Authorizing a
  // request", carrying the signature that "Creating a signature" gives for this
  // request (the one printed on the former page differs and is not used).
  std::optional<std::string> header =
      authorizationHeader(kTwitterCredentials, "POST",
                          "https://api.twitter.com/1.1/statuses/"
                          "update.json?include_entities=true&status=Hello%20Ladies%"
                          "20%2B%20Gentlemen%2C%20a%20signed%20OAuth%20request%21",
                          kTwitterNonce, kTwitterTimestamp);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header,
            "OAuth oauth_consumer_key=\"xvz1evFS4wEEPTGEFPHBog\", "
            "oauth_nonce=\"kYjzVBB8Y0ZFabxSWbWovY3uYSQ2pTgmZeNu2VS4cg\", "
            "oauth_signature=\"hCtSmYh%2BiHYCEqBWrE7C7hYmtUk%3D\", "
            "oauth_signature_method=\"HMAC-SHA1\", oauth_timestamp=\"1318622958\", "
            "oauth_token=\"370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb\", "
            "oauth_version=\"1.0\"");
}

TEST(OAuthPercentEncode, KeepsOnlyTheUnreservedSet) {
  // Twitter developer documentation, "Percent encoding parameters"; RFC 3986
  // section 2.3 for the unreserved set.
  static const struct {
    std::string input, encoded;
  } cases[] = {
      {"Dogs, Cats & Mice", "Dogs%2C%20Cats%20%26%20Mice"},
      {"\xE2\x98\x83", "%E2%98%83"},
      {"Ladies + Gentlemen", "Ladies%20%2B%20Gentlemen"},
      {"-._~", "-._~"},
      {"AZaz09", "AZaz09"},
      {"/?#[]@!$'()*=:%", "%2F%3F%23%5B%5D%40%21%24%27%28%29%2A%3D%3A%25"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oauthPercentEncode(c.input), c.encoded) << c.input;

  // Past the 8 MB that libcurl escapes in one call.
  const std::string spaces(9'000'000, ' ');
  std::string escapedSpaces;
  escapedSpaces.reserve(3 * spaces.size());
  for (size_t i = 0; i < spaces.size(); ++i) escapedSpaces += "%20";
  EXPECT_EQ(oauthPercentEncode(spaces), escapedSpaces);
}

TEST(OAuthSignatureBase, NormalisesTheBaseUri) {
  static const struct {
    const char* url;
    const char* baseUri;
  } cases[] = {
      {"HTTP://Example.COM/Path", "http://example.com/Path"},
      {"http://example.com:80/r", "http://example.com/r"},
      {"https://example.com:443/r", "https://example.com/r"},
      {"http://example.com:8080/r", "http://example.com:8080/r"},
      {"https://example.com:80/r", "https://example.com:80/r"},
      {"http://example.com:443/r", "http://example.com:443/r"},
      {"http://example.com/r?x=1#part", "http://example.com/r"},
      {"http://example.com", "http://example.com/"},
      {"http://user:password@example.com/r", "http://example.com/r"},
      {"http://example.com/a%20b", "http://example.com/a%20b"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> baseString = signatureBaseString("get", c.url, {});
    ASSERT_TRUE(baseString.has_value()) << c.url;
    EXPECT_EQ(baseString->substr(0, baseString->rfind('&')), "GET&" + oauthPercentEncode(c.baseUri))
        << c.url;
  }
}

TEST(OAuthSignatureBase, DecodesAndReencodesTheQuery) {
  static const struct {
    const char* url;
    const char* parameters;
  } cases[] = {
      {"http://h/r?q=a%20b%26c%3Dd&w=%C3%A9", "q=a%20b%26c%3Dd&w=%C3%A9"},
      {"http://h/r?w=\xC3\xA9", "w=%C3%A9"},
      {"http://h/r?w=%c3%a9", "w=%C3%A9"},
      {"http://h/r?q=a+b%2Bc", "q=a%20b%2Bc"},
      {"http://h/r?q=x=y", "q=x%3Dy"},
      {"http://h/r?flag&&x=", "flag=&x="},
      {"http://h/r?b=2&a=1&a=0&A=3", "A=3&a=0&a=1&b=2"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> baseString = signatureBaseString("GET", c.url, {});
    ASSERT_TRUE(baseString.has_value()) << c.url;
    EXPECT_EQ(parametersPart(*baseString), oauthPercentEncode(c.parameters)) << c.url;
  }
}

TEST(OAuthSignedCopy, SignsACopyWithAFreshNonceAndTheCurrentTime) {
  const HttpRequest request = {"POST",
                               "https://api.twitter.com/1.1/direct_messages/new.json?a=b",
                               {"Content-Type: application/json"},
                               "{}"};
  auto before = std::chrono::system_clock::now();
  std::optional<HttpRequest> first = signedCopy(kTwitterCredentials, request);
  std::optional<HttpRequest> second = signedCopy(kTwitterCredentials, request);
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(first.has_value() && second.has_value());

  EXPECT_EQ(request.url, "https://api.twitter.com/1.1/direct_messages/new.json?a=b");
  EXPECT_EQ(request.headers, std::vector<std::string>{"Content-Type: application/json"});
  EXPECT_EQ(first->method, request.method);
  EXPECT_EQ(first->url, request.url);
  EXPECT_EQ(first->body, request.body);
  ASSERT_EQ(first->headers.size(), 2u);
  EXPECT_EQ(first->headers[0], request.headers[0]);

  OAuthParams params = headerParams(first->headers[1]);
  std::vector<std::string> names;
  for (const auto& param : params) names.push_back(param.first);
  EXPECT_EQ(names, (std::vector<std::string>{"oauth_consumer_key", "oauth_nonce", "oauth_signature",
                                             "oauth_signature_method", "oauth_timestamp",
                                             "oauth_token", "oauth_version"}))
      << first->headers[1];

  std::string nonce = percentDecoded(paramValue(params, "oauth_nonce"));
  EXPECT_EQ(nonce.size(), 44u) << nonce;
  EXPECT_EQ(base64DecodedLength(nonce), 32) << nonce;
  EXPECT_NE(paramValue(headerParams(second->headers[1]), "oauth_nonce"),
            paramValue(params, "oauth_nonce"));

  std::string timestamp = paramValue(params, "oauth_timestamp");
  auto seconds = [](auto time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  };
  EXPECT_GE(std::stoll(timestamp), seconds(before)) << timestamp;
  EXPECT_LE(std::stoll(timestamp), seconds(after)) << timestamp;

  EXPECT_EQ(first->headers[1],
            "Authorization: " +
                authorizationHeader(kTwitterCredentials, "POST", request.url, nonce, timestamp)
                    .value_or(""));
}

TEST(OAuthSignedCopy, RefusesUrlsItCannotSign) {
  static const char* const urls[] = {"not a url", "http://", "", "ftp://example.com/file",
                                     "http://exa mple.com/"};
  for (const char* url : urls) {
    EXPECT_FALSE(signedCopy(kTwitterCredentials, {"GET", url, {}, ""}).has_value()) << url;
    EXPECT_FALSE(signatureBaseString("GET", url, {}).has_value()) << url;
  }
}

}  // namespace
