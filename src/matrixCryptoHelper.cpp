#include "matrixCryptoHelper.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/jsonText.h"
#include "platform/secretFile.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

// The package loads its WASM at the start; every call after is local work.
constexpr auto kReadyLimit = 30s;
constexpr auto kCallLimit = 30s;

Json textList(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const std::string& text : texts) list.push_back(text);
  return list;
}

// The answer's JSON when it is an object with a boolean "ok".
std::optional<Json> answerObject(std::string_view line) {
  Json answer = parseJsonText(line);
  auto ok = answer.is_object() ? answer.find("ok") : answer.end();
  if (!answer.is_object() || ok == answer.end() || !ok->is_boolean()) return std::nullopt;
  return answer;
}

std::optional<CryptoRequest> requestOf(const Json& value) {
  CryptoRequest request{stringMember(value, "id"), stringMember(value, "type"),
                        stringMember(value, "body"), stringMember(value, "event_type"),
                        stringMember(value, "txn_id")};
  if (request.id.empty() || request.type.empty()) return std::nullopt;
  if (request.type == "to_device" && (request.eventType.empty() || request.txnId.empty())) {
    return std::nullopt;
  }
  return request;
}

std::string failureOf(const Json& answer) {
  std::string code = stringMember(answer, "code");
  std::string error = stringMember(answer, "error");
  return "the Matrix crypto helper refused: " + (error.empty() ? code : error);
}

}  // namespace

std::string cryptoOpenLine(std::string_view userId, std::string_view deviceId,
                           const std::optional<std::string>& store) {
  Json request{{"op", "open"}, {"user_id", userId}, {"device_id", deviceId}};
  if (store) request["store"] = *store;
  return request.dump();
}

std::string cryptoSyncLine(const CryptoSyncChanges& changes) {
  Json request{
      {"op", "sync"},
      {"to_device", parseJsonText(changes.toDeviceEvents)},
      {"changed", textList(changes.changed)},
      {"left", textList(changes.left)},
      {"otk_counts", parseJsonText(changes.oneTimeKeyCounts)},
      {"fallback_types",
       changes.unusedFallbackKeyTypes ? textList(*changes.unusedFallbackKeyTypes) : Json(nullptr)}};
  if (!request["to_device"].is_array()) request["to_device"] = Json::array();
  if (!request["otk_counts"].is_object()) request["otk_counts"] = Json::object();
  return request.dump();
}

std::optional<CryptoRequests> parseCryptoRequests(std::string_view line) {
  std::optional<Json> answer = answerObject(line);
  if (!answer || !trueMember(*answer, "ok")) return std::nullopt;
  const Json* list = arrayMember(*answer, "requests");
  if (!list) return std::nullopt;
  CryptoRequests parsed;
  for (const Json& value : *list) {
    std::optional<CryptoRequest> request = requestOf(value);
    if (!request) return std::nullopt;
    parsed.requests.push_back(std::move(*request));
  }
  return parsed;
}

std::optional<CryptoOpened> parseCryptoOpened(std::string_view line) {
  std::optional<Json> answer = answerObject(line);
  if (!answer) return std::nullopt;
  if (!trueMember(*answer, "ok")) {
    return CryptoOpened{{}, stringMember(*answer, "code"), failureOf(*answer)};
  }
  CryptoOpened opened{
      {stringMember(*answer, "curve25519"), stringMember(*answer, "ed25519")}, {}, {}};
  if (opened.identity.curve25519.empty() || opened.identity.ed25519.empty()) return std::nullopt;
  return opened;
}

std::optional<std::string> MatrixCryptoHelper::start(std::string script) {
  std::optional<std::string> node = findOnPath("node");
  if (!node) return "Node.js (node) is not on PATH: the Matrix crypto helper cannot run";
  if (script.empty()) {
    std::vector<std::string> tried;
    std::optional<std::string> installed = findInstalledScript("matrix-crypto-helper", tried);
    if (!installed) {
      return "the Matrix crypto helper is not installed: " + tried.front() +
             " does not exist (make install puts it beside the binary)";
    }
    script = std::move(*installed);
  }
  if (std::optional<std::string> failure = child_.start({*node, script})) {
    return "the Matrix crypto helper cannot start: " + *failure;
  }
  ChildLine first = child_.readLine(kReadyLimit);
  if (first.end != LineEnd::kLine) {
    child_.stop();
    return first.end == LineEnd::kTimedOut ? "the Matrix crypto helper did not get ready in time"
                                           : "the Matrix crypto helper ended before it was ready";
  }
  Json ready = parseJsonText(first.line);
  if (!trueMember(ready, "ready")) {
    child_.stop();
    std::string error = stringMember(ready, "error");
    return "the Matrix crypto helper is not ready: " + (error.empty() ? first.line : error);
  }
  std::optional<std::int64_t> protocol = integerMember(ready, "protocol");
  if (!protocol || *protocol != static_cast<std::int64_t>(kCryptoHelperProtocol)) {
    child_.stop();
    return "the Matrix crypto helper speaks another protocol: reinstall wrenrelay";
  }
  return std::nullopt;
}

std::optional<std::string> MatrixCryptoHelper::exchange(const std::string& request,
                                                        std::string& answer) {
  if (!child_.running()) return "the Matrix crypto helper is not running";
  if (!child_.writeLine(request, kCallLimit)) {
    child_.kill();
    return "the Matrix crypto helper did not take a request";
  }
  ChildLine line = child_.readLine(kCallLimit);
  if (line.end != LineEnd::kLine) {
    // A helper that hangs or ended is of no further use: the next start
    // opens the device again from its last saved store.
    child_.kill();
    return line.end == LineEnd::kTimedOut ? "the Matrix crypto helper did not answer in time"
                                          : "the Matrix crypto helper ended";
  }
  answer = std::move(line.line);
  return std::nullopt;
}

std::optional<std::string> MatrixCryptoHelper::ask(const std::string& request,
                                                   std::string& answer) {
  if (std::optional<std::string> failure = exchange(request, answer)) return failure;
  std::optional<Json> parsed = answerObject(answer);
  if (!parsed) {
    child_.kill();
    return "the Matrix crypto helper's answer is not of its protocol";
  }
  if (!trueMember(*parsed, "ok")) return failureOf(*parsed);
  return std::nullopt;
}

CryptoOpened MatrixCryptoHelper::open(std::string_view userId, std::string_view deviceId,
                                      const std::optional<std::string>& store) {
  std::string request = cryptoOpenLine(userId, deviceId, store);
  std::string answer;
  std::optional<std::string> failure = exchange(request, answer);
  wipeSecret(request);
  if (failure) return {{}, {}, *failure};
  std::optional<CryptoOpened> opened = parseCryptoOpened(answer);
  if (!opened) return {{}, {}, "the Matrix crypto helper's answer is not of its protocol"};
  return *opened;
}

CryptoRequests MatrixCryptoHelper::outgoing() {
  std::string answer;
  if (std::optional<std::string> failure = ask(R"({"op":"outgoing"})", answer)) {
    return {{}, *failure};
  }
  std::optional<CryptoRequests> requests = parseCryptoRequests(answer);
  if (!requests) return {{}, "the Matrix crypto helper's answer is not of its protocol"};
  return std::move(*requests);
}

std::optional<std::string> MatrixCryptoHelper::markSent(const CryptoRequest& request,
                                                        std::string_view answerBody) {
  std::string line =
      Json{{"op", "sent"}, {"id", request.id}, {"type", request.type}, {"answer", answerBody}}.dump(
          -1, ' ', false, Json::error_handler_t::replace);
  std::string answer;
  std::optional<std::string> failure = ask(line, answer);
  wipeSecret(line);
  return failure;
}

std::optional<std::string> MatrixCryptoHelper::receiveSync(const CryptoSyncChanges& changes) {
  std::string line = cryptoSyncLine(changes);
  std::string answer;
  std::optional<std::string> failure = ask(line, answer);
  // To-device events carry room keys and Olm messages.
  wipeSecret(line);
  return failure;
}

std::optional<std::string> MatrixCryptoHelper::track(const std::vector<std::string>& users) {
  std::string answer;
  return ask(Json{{"op", "track"}, {"users", textList(users)}}.dump(), answer);
}

CryptoClaim MatrixCryptoHelper::missingSessions(const std::vector<std::string>& users) {
  std::string answer;
  if (std::optional<std::string> failure =
          ask(Json{{"op", "missing_sessions"}, {"users", textList(users)}}.dump(), answer)) {
    return {std::nullopt, *failure};
  }
  Json parsed = parseJsonText(answer);
  auto request = parsed.find("request");
  if (request == parsed.end() || request->is_null()) return {std::nullopt, {}};
  std::optional<CryptoRequest> claim = requestOf(*request);
  if (!claim) return {std::nullopt, "the Matrix crypto helper's answer is not of its protocol"};
  return {std::move(claim), {}};
}

CryptoRequests MatrixCryptoHelper::share(std::string_view roomId,
                                         const std::vector<std::string>& users,
                                         std::string_view visibility) {
  std::string answer;
  if (std::optional<std::string> failure = ask(Json{{"op", "share"},
                                                    {"room_id", roomId},
                                                    {"users", textList(users)},
                                                    {"history_visibility", visibility}}
                                                   .dump(),
                                               answer)) {
    return {{}, *failure};
  }
  std::optional<CryptoRequests> requests = parseCryptoRequests(answer);
  wipeSecret(answer);
  if (!requests) return {{}, "the Matrix crypto helper's answer is not of its protocol"};
  return std::move(*requests);
}

CryptoEncrypted MatrixCryptoHelper::encrypt(std::string_view roomId, std::string_view type,
                                            std::string_view content) {
  Json parsedContent = parseJsonText(content);
  std::string line = Json{{"op", "encrypt"},
                          {"room_id", roomId},
                          {"type", type},
                          {"content", std::move(parsedContent)}}
                         .dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string answer;
  std::optional<std::string> failure = ask(line, answer);
  wipeSecret(line);
  if (failure) return {{}, *failure};
  const Json parsed = parseJsonText(answer);
  const Json* encrypted = objectMember(parsed, "content");
  if (!encrypted) return {{}, "the Matrix crypto helper's answer is not of its protocol"};
  return {encrypted->dump(), {}};
}

CryptoSaved MatrixCryptoHelper::save() {
  std::string answer;
  if (std::optional<std::string> failure = ask(R"({"op":"save"})", answer)) return {{}, *failure};
  Json parsed = parseJsonText(answer);
  wipeSecret(answer);
  if (trueMember(parsed, "unchanged")) return {std::nullopt, {}};
  std::string store = stringMember(parsed, "store");
  if (store.empty())
    return {std::nullopt, "the Matrix crypto helper's answer is not of its protocol"};
  return {std::move(store), {}};
}
