/*
 * Checks how a failed X request is put into words fit for one log line. twitterErrorMessage()
 * picks the message out of a body in any of several shapes, replaces what could upset a log and
 * limits the length. failureReason() takes the whole result and gives either the transport's
 * failure or the status, followed by that message when there is one.
 */
#include <gtest/gtest.h>

#include "twitter_api/errorAnswer.h"

namespace {

HttpResponse answered(long status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

// All messages in an errors list are joined with "; ", and they win over the title. A detail wins
// over the title too, and serves when no entry of the list has a message. Values of the wrong
// type, such as a detail of 7, are passed over, and a body that is no JSON object gives an empty
// string.
TEST(ErrorAnswer, FindsTwitterMessageInV1AndV2Bodies) {
  static const struct {
    std::string body;
    std::string message;
  } cases[] = {
      // API v1.1 (developer.x.com, "Error codes & responses").
      {R"({"errors":[{"code":32,"message":"Could not authenticate you."}]})",
       "Could not authenticate you."},
      {R"({"errors":[{"code":88,"message":"Rate limit exceeded"},{"code":5,"message":"b"}]})",
       "Rate limit exceeded; b"},
      {R"({"request":"/1.1/account/verify_credentials.json","error":"Not authorized."})",
       "Not authorized."},
      // API v2: a problem, and request errors.
      {R"({"title":"Unauthorized","type":"about:blank","status":401,"detail":"Unauthorized"})",
       "Unauthorized"},
      {R"({"title":"Forbidden","status":403,"detail":"You are not permitted."})",
       "You are not permitted."},
      {R"({"title":"Too Many Requests","status":429})", "Too Many Requests"},
      {R"({"errors":[{"parameters":{"id":["x"]},"message":"The `id` query parameter value is invalid"}],"title":"Invalid Request"})",
       "The `id` query parameter value is invalid"},
      {R"({"errors":[{"code":1}],"detail":"fallback"})", "fallback"},
      // Nothing to say.
      {"", ""},
      {"<html>Over capacity</html>", ""},
      {R"({"name":"Wren Owner","screen_name":"wrenowner"})", ""},
      {R"({"errors":"not a list","detail":7})", ""},
      {R"([{"message":"not an object"}])", ""},
      // Outside text in a log line: one line, no terminal controls.
      {R"({"errors":[{"message":"two\nlines \u001b[2J\r"}]})",
       "two\xef\xbf\xbdlines \xef\xbf\xbd[2J\xef\xbf\xbd"},
      {"{\"detail\":\"bad \xff byte\"}", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(twitterErrorMessage(c.body), c.message) << c.body;
  }
}

// The two bytes of the é sit at offsets 299 and 300. Keeping both would make 301 bytes, and
// keeping one would leave broken UTF-8, so the character goes as a whole and an ellipsis marks the
// cut.
TEST(ErrorAnswer, CutsAVeryLongMessageAtACharacterBoundary) {
  std::string message = twitterErrorMessage(R"({"detail":")" + std::string(299, 'a') + "\xc3\xa9" +
                                            std::string(5000, 'b') + "\"}");
  EXPECT_EQ(message, std::string(299, 'a') + "\xe2\x80\xa6");
}

// Each result holds either no response and a failure text, or a response and an empty one. A body
// without a usable message leaves the bare status, with no colon after it.
TEST(ErrorAnswer, ReasonIsTheTransportFailureOrTheStatusWithTwitterMessage) {
  static const struct {
    HttpResult result;
    std::string reason;
  } cases[] = {
      {{std::nullopt, "GET https://api.twitter.com/1.1/x: Could not resolve host"},
       "GET https://api.twitter.com/1.1/x: Could not resolve host"},
      {{answered(401, R"({"errors":[{"code":32,"message":"Could not authenticate you."}]})"), ""},
       "status 401: Could not authenticate you."},
      {{answered(503, "<html>Over capacity</html>"), ""}, "status 503"},
      {{answered(204, ""), ""}, "status 204"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureReason(c.result), c.reason);
  }
}

}  // namespace
