#include "twitter_api/errorAnswer.h"

#include "platform/console.h"
#include "platform/jsonText.h"

namespace {

// Enough for any message Twitter writes; a log line stays a line.
constexpr size_t kLongestMessage = 300;

std::string errorListMessages(const nlohmann::ordered_json& answer) {
  auto errors = answer.find("errors");
  if (errors == answer.end() || !errors->is_array()) return {};
  std::string joined;
  for (const auto& error : *errors) {
    if (!error.is_object()) continue;
    std::string message = stringMember(error, "message");
    if (message.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += message;
  }
  return joined;
}

// Cuts at a character boundary, so that the cut leaves no broken sequence.
std::string cutShort(std::string text) {
  if (text.size() <= kLongestMessage) return text;
  size_t end = kLongestMessage;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text + "\xe2\x80\xa6";  // U+2026
}

}  // namespace

std::string twitterErrorMessage(std::string_view body) {
  nlohmann::ordered_json answer = parseRepairingJson(body);
  if (!answer.is_object()) return {};
  std::string message = errorListMessages(answer);
  for (const char* key : {"detail", "title", "error"}) {
    if (!message.empty()) break;
    message = stringMember(answer, key);
  }
  return cutShort(logSafe(message));
}

std::string failureReason(const HttpResult& result) {
  if (!result.response) return result.failure;
  std::string reason = "status " + std::to_string(result.response->status);
  if (!result.response->unfollowedRedirect.empty()) {
    reason += ", " + result.response->unfollowedRedirect;
  }
  std::string message = twitterErrorMessage(result.response->body);
  if (!message.empty()) reason += ": " + message;
  return reason;
}
