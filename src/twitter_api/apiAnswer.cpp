#include "twitter_api/apiAnswer.h"

#include <algorithm>

#include "twitter_api/errorAnswer.h"

RateLimit rateLimitOf(const HttpResponse& response) {
  RateLimit limit{headerNumber(response, "x-rate-limit-remaining"),
                  headerNumber(response, "x-rate-limit-reset")};
  // A spent day's window outlasts the 15-minute one: its reset is the one
  // that counts.
  for (std::string_view window : {"x-user-limit-24hour-", "x-app-limit-24hour-"}) {
    std::string name(window);
    std::optional<std::int64_t> remaining = headerNumber(response, name + "remaining");
    std::optional<std::int64_t> resetAt = headerNumber(response, name + "reset");
    if (remaining != 0 || !resetAt) continue;
    limit.remaining = 0;
    limit.resetAt = std::max(limit.resetAt.value_or(*resetAt), *resetAt);
  }
  return limit;
}

std::string requestAddress(const HttpRequest& request) {
  return request.method + " " + redactedUrl(request.url.substr(0, request.url.find('?')));
}

ApiAnswer<std::string> classifyAnswer(const HttpRequest& request, HttpResult result) {
  ApiAnswer<std::string> answer;
  if (!result.response) {
    answer.failure = result.failure;
    return answer;
  }
  HttpResponse& response = *result.response;
  answer.status = response.status;
  answer.rateLimit = rateLimitOf(response);
  long status = response.status;
  if (status >= 200 && status <= 299) {
    answer.outcome = ApiOutcome::kAnswer;
    answer.body = std::move(response.body);
    return answer;
  }
  answer.failure = requestAddress(request) + ": " + failureReason(result);
  if (status == 429) {
    answer.outcome = ApiOutcome::kRateLimited;
  } else if (status == 401 || status == 403) {
    answer.outcome = ApiOutcome::kRefused;
  }
  return answer;
}
