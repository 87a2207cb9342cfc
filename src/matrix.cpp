#include "matrix.h"

#include <cstdlib>
#include <thread>

#include "color.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/randomSource.h"
#include "platform/settingsDecoder.h"
#include "platform/settingsFile.h"

using namespace std::chrono_literals;

MatrixConfig matrixConfig;
MatrixToken matrixToken;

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

std::chrono::milliseconds retryAfter(const HttpResponse& response) {
  auto answer = nlohmann::json::parse(response.body, nullptr, false);
  if (!answer.is_object()) return -1ms;
  auto member = answer.find("retry_after_ms");
  if (member == answer.end() || !member->is_number() || member->get<double>() < 0) return -1ms;
  return std::chrono::milliseconds(static_cast<long long>(member->get<double>()));
}

std::string failedAttemptLine(const HttpRequest& request, const HttpResult& result,
                              std::chrono::milliseconds wait) {
  std::string line;
  if (result.response) {
    line =
        request.method + " " + redactedUrl(request.url) + ": status " + std::to_string(result.response->status);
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
                                                           {"server", &matrixConfig.Server}});
}

std::string loginRequestBody(const MatrixConfig& config) {
  return requestBody(
      {{"type", "m.login.password"}, {"user", config.User}, {"password", config.Password}});
}

void loginMatrix() {
  HttpRequest request{"POST", matrixConfig.Server + "/_matrix/client/r0/login", jsonHeaders(""),
                      loginRequestBody(matrixConfig)};
  HttpResult result = sendRequest(request);
  if (!result.response) {
    // Without a token nothing can be delivered; a supervisor can restart us.
    logLine(result.failure);
    std::exit(1);
  }
  decodeTextFields(result.response->body, {{"access_token", &matrixToken.AccessToken},
                                           {"server", &matrixToken.Server},
                                           {"user_id", &matrixToken.UserId},
                                           {"device_id", &matrixToken.DeviceId}});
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

HttpResult sendWithRetries(const HttpRequest& request, const RetryWaits& retry) {
  HttpResult result = sendRequest(request);
  for (std::chrono::milliseconds wait : retry.waits) {
    if (!isWorthRetrying(result)) break;
    if (result.response && result.response->status == 429) {
      std::chrono::milliseconds asked = retryAfter(*result.response);
      if (asked >= 0ms) wait = std::min(asked, retry.longestRetryAfter);
    }
    logLine(failedAttemptLine(request, result, wait));
    // A plain timed wait: SIGINT and SIGTERM still end the process at once
    // while a message is being forwarded.
    std::this_thread::sleep_for(wait);
    result = sendRequest(request);
  }
  return result;
}

ForwardResult matrixSendMsg(std::string_view senderScreenName, std::string_view message,
                            std::string_view createdAt, std::string_view givenTxnId) {
  std::string txnId = givenTxnId.empty() ? std::to_string(randomUint63()) : std::string(givenTxnId);
  Color::Green(txnId);
  HttpRequest request{"PUT",
                      matrixConfig.Server + "/_matrix/client/r0/rooms/" + matrixConfig.RoomId +
                          "/send/m.room.message/" + txnId,
                      jsonHeaders(matrixToken.AccessToken),
                      forwardedEventBody(forwardedEventText(senderScreenName, message, createdAt))};
  // The same transaction ID on every attempt: the homeserver keeps one event.
  HttpResult result = sendWithRetries(request, forwardRetryWaits());
  if (!result.response) {
    logLine(result.failure);
    return ForwardResult::kPassingFailure;
  }
  // The answer, the time and the coloured message in one write: the bytes of
  // four writes in turn, but one wake-up for whoever reads the console.
  std::string echo = result.response->body;
  echo.append("\n").append(createdAt).append("\nreceived DM sent to Matrix: ");
  echo.append(Color::GreenLine(message));
  writeOut(echo);
  long status = result.response->status;
  if (status >= 200 && status <= 299) return ForwardResult::kDelivered;
  return isWorthRetrying(result) ? ForwardResult::kPassingFailure : ForwardResult::kFinalFailure;
}
