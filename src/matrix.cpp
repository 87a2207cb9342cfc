#include "matrix.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <thread>

#include "color.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/randomSource.h"
#include "platform/settingsFile.h"
#include "platform/textFields.h"

using namespace std::chrono_literals;

MatrixConfig matrixConfig;
MatrixToken matrixToken;
LoginPacing loginPacing;

namespace {

std::vector<std::string> jsonHeaders(const std::string& accessToken) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  // The token travels in a header, never in the address: addresses end up in
  // proxy and server logs.
  if (!accessToken.empty()) headers.push_back("Authorization: Bearer " + accessToken);
  return headers;
}

bool isWorthRetrying(const HttpResult& result) {
  if (!result.response) return !result.unsendable;
  long status = result.response->status;
  return status == 429 || (status >= 500 && status <= 599);
}

// The "Retry-After" header's delay in seconds; an HTTP date is not used.
std::optional<std::chrono::milliseconds> retryAfterHeader(const HttpResponse& response,
                                                          std::chrono::milliseconds longest) {
  std::optional<std::int64_t> seconds = headerNumber(response, "retry-after");
  if (!seconds) return std::nullopt;
  if (*seconds >= std::chrono::ceil<std::chrono::seconds>(longest).count()) return longest;
  return std::chrono::seconds(*seconds);
}

// The "errcode" of a Matrix error answer, or "" when there is none. Only a
// code that looks like one is kept, so a log line never carries odd bytes.
std::string matrixErrcode(const HttpResponse& response) {
  std::string code = stringMember(parseJsonText(response.body), "errcode");
  bool plain = !code.empty() && code.size() <= 64 &&
               std::all_of(code.begin(), code.end(),
                           [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
  return plain ? code : "";
}

// "PUT <address>: status 401 M_UNKNOWN_TOKEN" and the like, for log lines.
std::string answerLine(const HttpRequest& request, const HttpResponse& response) {
  std::string line = request.method + " " + redactedUrl(request.url) + ": status " +
                     std::to_string(response.status);
  std::string errcode = matrixErrcode(response);
  if (!errcode.empty()) line += " " + errcode;
  if (!response.unfollowedRedirect.empty()) line += ", " + response.unfollowedRedirect;
  return line;
}

std::string failedAttemptLine(const HttpRequest& request, const HttpResult& result,
                              std::chrono::milliseconds wait) {
  std::string line;
  if (result.response) {
    line = request.method + " " + redactedUrl(request.url) + ": status " +
           std::to_string(result.response->status);
  } else {
    line = result.failure;
  }
  return line + "; trying again in " + std::to_string(wait.count()) + " ms";
}

}  // namespace

void readMatrixConfig() {
  decodeTextFields(readSettingsFile("matrixConfig.json"), {{"room_id", &matrixConfig.RoomId},
                                                           {"user", &matrixConfig.User},
                                                           {"password", &matrixConfig.Password},
                                                           {"server", &matrixConfig.Server},
                                                           {"device_id", &matrixConfig.DeviceId}});
}

std::string loginRequestBody(const MatrixConfig& config) {
  if (config.DeviceId.empty()) {
    return requestBody(
        {{"type", "m.login.password"}, {"user", config.User}, {"password", config.Password}});
  }
  return requestBody({{"type", "m.login.password"},
                      {"user", config.User},
                      {"password", config.Password},
                      {"device_id", config.DeviceId},
                      {"initial_device_display_name", "wrenrelay"}});
}

bool isUsableAccessToken(std::string_view token) {
  // Anything else could break the Authorization header it is sent in.
  return !token.empty() && token.size() <= 4096 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

namespace {

constexpr std::string_view kUnusableToken =
    "the access token in the answer is not 1 to 4,096 visible ASCII characters";

HttpRequest loginRequest() {
  return {"POST", matrixConfig.Server + "/_matrix/client/r0/login", jsonHeaders(""),
          loginRequestBody(matrixConfig)};
}

MatrixToken decodedLoginAnswer(const HttpResponse& response) {
  MatrixToken token;
  decodeTextFields(response.body, {{"access_token", &token.AccessToken},
                                   {"server", &token.Server},
                                   {"user_id", &token.UserId},
                                   {"device_id", &token.DeviceId}});
  return token;
}

// A login answered by a redirect that was not followed has reached no
// homeserver: it counts as unanswered.
std::optional<std::string> unansweredLogin(const HttpRequest& request, const HttpResult& result) {
  if (!result.response) return result.failure;
  if (!result.response->unfollowedRedirect.empty()) return answerLine(request, *result.response);
  return std::nullopt;
}

// Logs in again for a forward whose token died. Returns true when a usable
// token replaced the old one; otherwise logs why and starts the pause.
bool logInAgain() {
  HttpRequest request = loginRequest();
  HttpResult result = sendRequest(request);
  std::string refusal;
  if (std::optional<std::string> failure = unansweredLogin(request, result)) {
    refusal = *failure;
  } else {
    MatrixToken answer = decodedLoginAnswer(*result.response);
    if (isUsableAccessToken(answer.AccessToken)) {
      matrixToken = std::move(answer);
      return true;
    }
    refusal = answerLine(request, *result.response);
    if (!answer.AccessToken.empty()) refusal.append(", ").append(kUnusableToken);
  }
  logLine(refusal + "; no new access token, and no other login for a minute");
  loginPacing.lastFailure = LoginPacing::Clock::now();
  return false;
}

// A 401 that a new login can cure: the token was revoked or expired (with or
// without "soft_logout"), or there never was one.
bool isDeadToken(const HttpResult& result) {
  if (!result.response || result.response->status != 401) return false;
  std::string errcode = matrixErrcode(*result.response);
  return errcode == "M_UNKNOWN_TOKEN" ||
         (errcode == "M_MISSING_TOKEN" && matrixToken.AccessToken.empty());
}

}  // namespace

void loginMatrix() {
  HttpRequest request = loginRequest();
  HttpResult result = sendRequest(request);
  if (std::optional<std::string> failure = unansweredLogin(request, result)) {
    // Without a token nothing can be delivered; a supervisor can restart us.
    logLine(*failure);
    std::exit(1);
  }
  matrixToken = decodedLoginAnswer(*result.response);
  if (!matrixToken.AccessToken.empty() && !isUsableAccessToken(matrixToken.AccessToken)) {
    logLine(request.method + " " + redactedUrl(request.url) + ": " + std::string(kUnusableToken) +
            "; going on without one");
    matrixToken.AccessToken.clear();
  }
}

std::string forwardedEventText(std::string_view senderScreenName, std::string_view message,
                               std::string_view createdAt) {
  std::string text = "[NEW DM] - at ";
  text.append(createdAt).append("\n@").append(senderScreenName).append(": ").append(message);
  return text;
}

std::string forwardedEventBody(std::string_view eventText) {
  return requestBody({{"body", eventText}, {"msgtype", "m.text"}});
}

const RetryWaits& forwardRetryWaits() {
  static const RetryWaits waits{{1s, 2s, 4s, 8s, 16s, 30s}, 30s};
  return waits;
}

std::optional<std::chrono::milliseconds> askedWait(const HttpResponse& response,
                                                   std::chrono::milliseconds longest) {
  // The body's "retry_after_ms" wins over the header when both are given.
  auto answer = parseJsonText(response.body);
  auto member = answer.is_object() ? answer.find("retry_after_ms") : answer.end();
  if (answer.is_object() && member != answer.end() && member->is_number() &&
      member->get<double>() >= 0) {
    // Compared as a double first: the value may not fit any integer type.
    double asked = member->get<double>();
    if (asked >= static_cast<double>(longest.count())) return longest;
    return std::chrono::milliseconds(static_cast<long long>(asked));
  }
  return retryAfterHeader(response, longest);
}

HttpResult sendWithRetries(const HttpRequest& request, const RetryWaits& retry) {
  HttpResult result = sendRequest(request);
  for (std::chrono::milliseconds wait : retry.waits) {
    if (!isWorthRetrying(result)) break;
    if (result.response && result.response->status == 429) {
      wait = askedWait(*result.response, retry.longestRetryAfter).value_or(wait);
    }
    logLine(failedAttemptLine(request, result, wait));
    // A plain timed wait: SIGINT and SIGTERM still end the process at once
    // while a message is being forwarded.
    std::this_thread::sleep_for(wait);
    result = sendRequest(request);
  }
  return result;
}

namespace {

std::string sendAddress(std::string_view txnId) {
  return matrixConfig.Server + "/_matrix/client/r0/rooms/" + pathSegment(matrixConfig.RoomId) +
         "/send/m.room.message/" + pathSegment(txnId);
}

// When the token has died, logs in again (unless a login failed less than
// the pause ago) and repeats `request` once with the new token.
HttpResult repeatedWithNewToken(HttpRequest& request, HttpResult result) {
  if (!isDeadToken(result)) return result;
  std::string line = answerLine(request, *result.response);
  if (!loginPacing.allowsLoginAt(LoginPacing::Clock::now())) {
    logLine(line + "; not logging in again within a minute of a failed login");
    return result;
  }
  logLine(line + "; logging in again");
  if (!logInAgain()) return result;
  request.headers = jsonHeaders(matrixToken.AccessToken);
  return sendWithRetries(request, forwardRetryWaits());
}

}  // namespace

ForwardResult matrixSendMsg(std::string_view senderScreenName, std::string_view message,
                            std::string_view createdAt, std::string_view givenTxnId) {
  std::string txnId = givenTxnId.empty() ? std::to_string(randomUint63()) : std::string(givenTxnId);
  Color::Green(txnId);
  HttpRequest request{"PUT", sendAddress(txnId), jsonHeaders(matrixToken.AccessToken),
                      forwardedEventBody(forwardedEventText(senderScreenName, message, createdAt))};
  // The same transaction ID on every attempt: the homeserver keeps one event.
  HttpResult result = repeatedWithNewToken(request, sendWithRetries(request, forwardRetryWaits()));
  if (!result.response) {
    logLine(result.failure + "; the message was not delivered");
    return ForwardResult::kPassingFailure;
  }
  writeLine(consoleSafe(result.response->body));
  writeLine(consoleSafe(createdAt));
  writeOut("received DM sent to Matrix: ");
  Color::Green(consoleSafe(message));
  long status = result.response->status;
  if (status >= 200 && status <= 299) return ForwardResult::kDelivered;
  logLine(answerLine(request, *result.response) + "; the message was not delivered");
  if (isDeadToken(result) || isWorthRetrying(result)) return ForwardResult::kPassingFailure;
  return ForwardResult::kFinalFailure;
}
