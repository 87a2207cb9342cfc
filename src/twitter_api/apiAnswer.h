// One answer of the X API, read the same way for every request: how it
// ended (ApiOutcome), the body read from a 2xx, the rate-limit state and,
// when it is no usable answer, the failure for the log. Pure but for
// sendApiRequest(), which sends; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/httpClient.h"
#include "twitter_api/twitterClient.h"

// What "x-rate-limit-remaining" and "x-rate-limit-reset" (Unix seconds) said,
// or, when a 24-hour window ("x-user-limit-24hour-*", "x-app-limit-24hour-*")
// is spent, no requests left until that window's reset.
struct RateLimit {
  std::optional<std::int64_t> remaining;
  std::optional<std::int64_t> resetAt;
};

RateLimit rateLimitOf(const HttpResponse& response);

enum class ApiOutcome {
  kAnswer,       // a 2xx answer that could be read
  kRateLimited,  // 429
  kRefused,      // 401 or 403: the credentials or the app's permission
  kFailed,       // no answer, 5xx, another status, or a body that cannot be read
};

template <typename Body>
struct ApiAnswer {
  ApiOutcome outcome = ApiOutcome::kFailed;
  Body body{};  // read only from a kAnswer
  RateLimit rateLimit;
  std::string failure;  // for the log: "GET <address>: status 503", ...; empty for kAnswer
  long status = 0;      // 0 when nothing answered
};

// "GET https://api.x.com/2/dm_events": the request's method and address,
// masked and without its query, as failures name it.
std::string requestAddress(const HttpRequest& request);

// Sorts `result` of `request` by its status; the body of a 2xx is the
// response's as received. The failure is the transport's when nothing
// answered, else "<address>: status N..." with X's words.
ApiAnswer<std::string> classifyAnswer(const HttpRequest& request, HttpResult result);

// classifyAnswer() with the body of a 2xx read by `parse` (text to
// std::optional<Body>): a body it refuses makes the answer kFailed with
// "<address>: the answer is not <what>".
template <typename Body, typename Parse>
ApiAnswer<Body> readApiAnswer(const HttpRequest& request, HttpResult result, Parse parse,
                              std::string_view what) {
  ApiAnswer<std::string> raw = classifyAnswer(request, std::move(result));
  ApiAnswer<Body> answer{raw.outcome, {}, raw.rateLimit, std::move(raw.failure), raw.status};
  if (raw.outcome != ApiOutcome::kAnswer) return answer;
  if (std::optional<Body> body = parse(raw.body)) {
    answer.body = std::move(*body);
  } else {
    answer.outcome = ApiOutcome::kFailed;
    answer.failure = requestAddress(request) + ": the answer is not " + std::string(what);
  }
  return answer;
}

// Signs and sends `request` (sendSigned()) and reads its answer as
// readApiAnswer() does.
template <typename Body, typename Parse>
ApiAnswer<Body> sendApiRequest(const TwitterClient& client, const HttpRequest& request, Parse parse,
                               std::string_view what) {
  return readApiAnswer<Body>(request, sendSigned(client, request), parse, what);
}
