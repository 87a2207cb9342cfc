/*
 * Checks the OAuth 2.0 side of the X login without a network: the PKCE values, the address the
 * user opens, the redirect pasted back, the token requests and the reading of their answers. In a
 * login these follow one another: a verifier and a state are made, the challenge and the state go
 * into the address, the redirect returns a code and the state, and the code is exchanged together
 * with the verifier. Known answers from the RFCs anchor the encodings. Times are passed in as
 * plain numbers, so expiry is exact.
 */
#include <gtest/gtest.h>

#include "oauthCheck.h"
#include "platform/base64.h"
#include "twitter_api/oauth2Tokens.h"

namespace {

// The last case covers the two characters that differ from plain base64: the bits of FB FF split
// into 62, 63 and 60, which are "-", "_" and "8". Plain base64 would give "+/8=".
TEST(OAuth2Tokens, PkceChallengeAndBase64UrlMatchTheKnownAnswers) {
  // RFC 7636 appendix B.
  EXPECT_EQ(codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // RFC 4648 section 10, in the URL-safe alphabet without padding.
  static const struct {
    const char* bytes;
    const char* encoded;
  } cases[] = {{"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) EXPECT_EQ(base64Url(c.bytes), c.encoded) << c.bytes;
}

TEST(OAuth2Tokens, FreshVerifiersAndStatesAreUrlSafeAndNeverRepeat) {
  std::optional<std::string> a = freshCodeVerifier(), b = freshCodeVerifier();
  ASSERT_TRUE(a && b);
  // 43 characters is what 32 bytes take in base64 without padding: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(a->size(), 43u);  // RFC 7636 asks for 43 to 128
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_NE(freshState(), freshState());
}

TEST(OAuth2Tokens, AConfidentialClientUsesBasicAndAPublicOneNamesItselfInTheForm) {
  // RFC 7617 section 2 (and X's guide to confidential clients).
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  OAuth2Client confidential{"client id", "s3cret", "https://api.x.com/2/oauth2/token"};
  HttpRequest refresh = refreshRequest(confidential, "a+b/c=");
  EXPECT_EQ(refresh.method, "POST");
  EXPECT_EQ(refresh.url, "https://api.x.com/2/oauth2/token");
  // A bare "+" in a form is read as a space, so the refresh token must be percent-encoded to
  // arrive whole. The body has no client_id, because the Basic header already names the client.
  EXPECT_EQ(refresh.body, "grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3D");
  EXPECT_EQ(refresh.headers, (std::vector<std::string>{
                                 "Content-Type: application/x-www-form-urlencoded",
                                 "Authorization: " + basicAuthorization("client id", "s3cret")}));

  // An empty secret is what makes a client public: no Authorization header is sent, and client_id
  // goes into the form instead.
  OAuth2Client publicClient{"client id", "", "https://api.x.com/2/oauth2/token"};
  HttpRequest exchange = exchangeRequest(publicClient, "123-token", "token secret");
  EXPECT_EQ(exchange.headers,
            std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded"});
  // Comparing the decoded pairs checks names, values and order without depending on how each
  // character was escaped.
  EXPECT_EQ(formPairs(exchange.body),
            (OAuthPairs{{"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
                        {"subject_token", "123-token"},
                        {"subject_token_type", "urn:x:params:oauth:token-type:oauth1_token"},
                        {"oauth_token_secret", "token secret"},
                        {"client_id", "client id"}}));
  // The redirect address has its own "?" and "=", which must not break up the form.
  HttpRequest code = codeRequest(publicClient, "the code", "https://example.com/cb?a=1", "v");
  EXPECT_EQ(formPairs(code.body), (OAuthPairs{{"grant_type", "authorization_code"},
                                              {"code", "the code"},
                                              {"redirect_uri", "https://example.com/cb?a=1"},
                                              {"code_verifier", "v"},
                                              {"client_id", "client id"}}));
}

// The space between the two scopes becomes %20, and the redirect address is encoded down to its
// colon and slashes, so it stays a single value.
TEST(OAuth2Tokens, TheAuthorizationAddressEncodesEveryValue) {
  EXPECT_EQ(
      authorizationAddress("id", "https://example.com/cb", "dm.read offline.access", "s-1", "ch_2"),
      "https://x.com/i/oauth2/authorize?response_type=code&client_id=id&redirect_uri="
      "https%3A%2F%2Fexample.com%2Fcb&scope=dm.read%20offline.access&state=s-1&code_"
      "challenge=ch_2&code_challenge_method=S256");
}

// The lifetime must be a positive whole number within a sane range, though it may come as a
// string. Zero, a negative, a fraction and 99999999999 each void the grant, as does a missing or
// empty access token.
TEST(OAuth2Tokens, AGrantNeedsAnAccessTokenAndALifetime) {
  static const struct {
    const char* body;
    bool granted;
    std::int64_t lifetime;
  } cases[] = {
      {R"({"token_type":"bearer","expires_in":7200,"access_token":"a","refresh_token":"r","scope":"dm.read"})",
       true, 7200},
      {R"({"expires_in":"3","access_token":"a"})", true, 3},
      {R"({"expires_in":0,"access_token":"a"})", false, 0},
      {R"({"expires_in":-5,"access_token":"a"})", false, 0},
      {R"({"expires_in":1.5,"access_token":"a"})", false, 0},
      {R"({"expires_in":99999999999,"access_token":"a"})", false, 0},
      {R"({"expires_in":7200,"access_token":""})", false, 0},
      {R"({"expires_in":7200})", false, 0},
      {R"([{"expires_in":7200,"access_token":"a"}])", false, 0},
      {"not json", false, 0},
  };
  for (const auto& c : cases) {
    // The second argument is the present time, so a lifetime of 7200 expires at 8200 and one of 3
    // at 1003.
    std::optional<OAuth2Tokens> tokens = parseTokenGrant(c.body, 1000);
    ASSERT_EQ(tokens.has_value(), c.granted) << c.body;
    if (!tokens) continue;
    EXPECT_EQ(tokens->lifetimeSeconds, c.lifetime) << c.body;
    EXPECT_EQ(tokens->expiresAt, 1000 + c.lifetime) << c.body;
  }
  // Relies on the first case being the one with a refresh token and a scope; a new case must not
  // go before it.
  std::optional<OAuth2Tokens> full = parseTokenGrant(cases[0].body, 0);
  EXPECT_EQ(full->refreshToken, "r");
  EXPECT_EQ(full->scope, "dm.read");
}

// Refused means that X turned the grant or the client down, as with 400 and 401. Failed leaves
// room for another try: 429, 503, no answer, or a 200 whose body is no grant. The error code is
// quoted only when it looks like a code; one with spaces and a line break is left out.
TEST(OAuth2Tokens, AnswersAreGrantedRefusedOrFailedForLater) {
  static const struct {
    int status;  // 0: no answer
    const char* body;
    TokenOutcome outcome;
    const char* failure;
  } cases[] = {
      {200, R"({"expires_in":60,"access_token":"a"})", TokenOutcome::kGranted, ""},
      {200, "{}", TokenOutcome::kFailed, "status 200: the answer is no grant"},
      {400, R"({"error":"invalid_grant","error_description":"Value passed was invalid"})",
       TokenOutcome::kRefused, "status 400: invalid_grant"},
      {401, R"({"error":"invalid_client"})", TokenOutcome::kRefused, "status 401: invalid_client"},
      // X's description stays out of the log, and so does an odd code.
      {400, R"({"error":"a token\nin it"})", TokenOutcome::kRefused, "status 400"},
      {429, R"({"error":"rate_limited"})", TokenOutcome::kFailed, "status 429: rate_limited"},
      {503, "<html>", TokenOutcome::kFailed, "status 503"},
      {0, "", TokenOutcome::kFailed, "POST x: no answer"},
  };
  for (const auto& c : cases) {
    HttpResult result;
    if (c.status == 0) {
      // The response stays unset, which is how a missing answer looks to the reader.
      result.failure = "POST x: no answer";
    } else {
      result.response = HttpResponse{c.status, c.body, {}, {}};
    }
    TokenAnswer answer = readTokenAnswer(result, 0);
    EXPECT_EQ(answer.outcome, c.outcome) << c.status << " " << c.body;
    EXPECT_EQ(answer.failure, c.failure) << c.status << " " << c.body;
  }
}

// The pasted text may have blanks and line ends around it. Values are decoded as form data, so %2B
// becomes "+" and "+" becomes a space. A refusal by the user is still an answer, with an error and
// no code, while an address without a query is none.
TEST(OAuth2Tokens, TheRedirectGivesItsCodeStateAndError) {
  static const struct {
    const char* pasted;
    bool address;
    const char* code;
    const char* state;
    const char* error;
  } cases[] = {
      {"https://example.com/cb?state=s%2B1&code=VGNi", true, "VGNi", "s+1", ""},
      {"  https://example.com/cb?code=c&state=s\r\n", true, "c", "s", ""},
      {"https://example.com/cb?state=s&error=access_denied", true, "", "s", "access_denied"},
      {"https://example.com/cb?code=c+d&state=", true, "c d", "", ""},
      {"https://example.com/cb", false, "", "", ""},
      {"not an address", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    std::optional<RedirectAnswer> answer = parseRedirect(c.pasted);
    ASSERT_EQ(answer.has_value(), c.address) << c.pasted;
    if (!answer) continue;
    EXPECT_EQ(answer->code, c.code) << c.pasted;
    EXPECT_EQ(answer->state, c.state) << c.pasted;
    EXPECT_EQ(answer->error, c.error) << c.pasted;
  }
}

}  // namespace
