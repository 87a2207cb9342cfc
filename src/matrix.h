// The Matrix half of the relay: the settings file, the password login and the
// forwarding of one direct message into the room, each echoed on the console.
// Main flow only. `matrixConfig` is written once during start-up and only read
// afterwards; `matrixToken` is written by the start-up login and again by each
// login that replaces a dead token, always on the main flow.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/httpClient.h"

struct MatrixConfig {
  std::string RoomId;      // "room_id"
  std::string User;        // "user"
  std::string Password;    // "password"; a secret
  std::string Server;      // "server": scheme, host and optional port, no trailing "/"
  std::string DeviceId{};  // "device_id": optional; when set, every login reuses this device
};

struct MatrixToken {
  std::string AccessToken;  // "access_token"; a secret
  std::string Server;       // "server"
  std::string UserId;       // "user_id"
  std::string DeviceId;     // "device_id"
};

extern MatrixConfig matrixConfig;
extern MatrixToken matrixToken;

// After a refused or unanswered login, or one whose new token was refused at
// once, no other login is tried for `pause`: homeservers rate-limit logins.
// The start-up login does not count.
struct LoginPacing {
  using Clock = std::chrono::steady_clock;
  Clock::duration pause = std::chrono::minutes(1);  // shortened by the tests
  std::optional<Clock::time_point> lastFailure;

  bool allowsLoginAt(Clock::time_point now) const {
    return !lastFailure || now - *lastFailure >= pause;
  }
};

extern LoginPacing loginPacing;

// Reads matrixConfig.json from the working directory into `matrixConfig`.
void readMatrixConfig();

// Logs in with `matrixConfig` and keeps the answer in `matrixToken`. A login
// that gets no answer at all (a redirect away from the homeserver included)
// is logged and ends the process with status 1. An access token that is not
// 1 to 4,096 visible ASCII characters is logged and not kept.
void loginMatrix();

// How a forward ended, for an intake that must know whether to move on.
enum class ForwardResult {
  kDelivered,       // a 2xx answer
  kPassingFailure,  // no answer, 429 or 5xx after the retries, or a dead token that a later
                    // login may replace: worth sending again later
  kFinalFailure,    // an answer no repetition can change (400, 403, 404, ...)
};

// Posts one forwarded direct message into the room and echoes it. The
// transaction ID is drawn at random unless `txnId` is given (an intake that
// may send the same message again after a restart derives it from the
// message, so the homeserver can recognise the repeat). A forward refused
// because the token died (401 M_UNKNOWN_TOKEN, or M_MISSING_TOKEN while there
// is no token) logs in again, paced by `loginPacing`, and on success repeats
// the same request once with the new token; if that cannot be done the
// result is kPassingFailure, since a later login may still succeed. A final
// answer other than 2xx is logged as not delivered.
ForwardResult matrixSendMsg(std::string_view senderScreenName, std::string_view message,
                            std::string_view createdAt, std::string_view txnId = {});

// The pieces below are exposed for the tests.

std::string loginRequestBody(const MatrixConfig& config);
std::string forwardedEventText(std::string_view senderScreenName, std::string_view message,
                               std::string_view createdAt);
std::string forwardedEventBody(std::string_view eventText);

// How long to wait after each failed attempt before the next; one attempt
// more than there are waits. A 429 answer's "retry_after_ms", or failing that
// its Retry-After header (seconds), replaces the wait, up to `longestRetryAfter`.
struct RetryWaits {
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds longestRetryAfter;
};

// The waits a forwarded message gets: about a minute in all.
const RetryWaits& forwardRetryWaits();

// Sends `request`, repeating it unchanged after a transport failure, a 429 or
// a 5xx answer; logs each failed attempt but the last. Returns the last result.
HttpResult sendWithRetries(const HttpRequest& request, const RetryWaits& retry);

// The wait a 429 answer asks for, capped at `longest`; nullopt when it names none.
std::optional<std::chrono::milliseconds> askedWait(const HttpResponse& response,
                                                   std::chrono::milliseconds longest);

// Whether `token` may be sent in a header: 1 to 4,096 visible ASCII characters.
bool isUsableAccessToken(std::string_view token);
