// How every X request's answer is read: the outcome by status, the failure
// with the address and X's words, the body handed to the reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "twitter_api/apiAnswer.h"

namespace {

// Carries a query on purpose: the expected failures below name the address without it.
const HttpRequest kRequest{"GET", "https://api.x.com/2/dm_events?max_results=10", {}, {}};

// Every answer carries the rate limit header, so the cases also show that it is read from
// failures, not from good answers alone.
HttpResult answered(long status, std::string body) {
  HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = {{"x-rate-limit-remaining", "7"}};
  return HttpResult{response, {}};
}

// The reader under test: digits only, so a body can be refused.
std::optional<std::string> digits(std::string_view body) {
  // The empty body needs its own check, since a search for a non-digit finds none in it and would
  // let it pass.
  if (body.empty() || body.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(body);
}

// The status decides before the body does: 503 with the readable body "12" still fails and hands
// over no body, while 200 with "{}" fails only because the reader refuses it. The last argument
// completes "the answer is not ...".
TEST(ApiAnswerTest, SortsEachAnswerByItsStatusAndItsBody) {
  static const struct {
    long status;
    const char* body;
    ApiOutcome outcome;
    const char* failure;
  } cases[] = {
      {200, "42", ApiOutcome::kAnswer, ""},
      {204, "7", ApiOutcome::kAnswer, ""},
      {200, "{}", ApiOutcome::kFailed,
       "GET https://api.x.com/2/dm_events: the answer is not digits"},
      {429, R"({"title":"Too Many Requests"})", ApiOutcome::kRateLimited,
       "GET https://api.x.com/2/dm_events: status 429: Too Many Requests"},
      {401, "", ApiOutcome::kRefused, "GET https://api.x.com/2/dm_events: status 401"},
      {403, R"({"detail":"Forbidden."})", ApiOutcome::kRefused,
       "GET https://api.x.com/2/dm_events: status 403: Forbidden."},
      {404, "", ApiOutcome::kFailed, "GET https://api.x.com/2/dm_events: status 404"},
      {503, "12", ApiOutcome::kFailed, "GET https://api.x.com/2/dm_events: status 503"},
      {302, "", ApiOutcome::kFailed, "GET https://api.x.com/2/dm_events: status 302"},
  };
  for (const auto& c : cases) {
    ApiAnswer<std::string> answer =
        readApiAnswer<std::string>(kRequest, answered(c.status, c.body), digits, "digits");
    EXPECT_EQ(answer.outcome, c.outcome) << c.status << " " << c.body;
    EXPECT_EQ(answer.failure, c.failure) << c.status << " " << c.body;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.rateLimit.remaining, 7) << c.status;
    EXPECT_EQ(answer.body, c.outcome == ApiOutcome::kAnswer ? c.body : "") << c.status;
  }
}

// With no response the transport's words pass through unchanged and the status stays 0. The
// remaining count is absent, not 0, which would read as a spent window.
TEST(ApiAnswerTest, NothingAnsweredIsTheTransportsFailure) {
  ApiAnswer<std::string> answer = readApiAnswer<std::string>(
      kRequest, HttpResult{std::nullopt, "GET https://api.x.com/2/dm_events: timed out"}, digits,
      "digits");
  EXPECT_EQ(answer.outcome, ApiOutcome::kFailed);
  EXPECT_EQ(answer.failure, "GET https://api.x.com/2/dm_events: timed out");
  EXPECT_EQ(answer.status, 0);
  EXPECT_FALSE(answer.rateLimit.remaining);
}

}  // namespace
