#include "roomEncryption.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/backoff.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/secretFile.h"
#include "platform/stateFile.h"
#include "platform/wakeWord.h"

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kRestoreAdvice =
    "restore it from a backup; a new crypto device in its place would be one the room's readers "
    "must trust again: to start one anyway, remove the file and set a new device_id";
constexpr std::string_view kNoDeviceLine =
    "the room is end-to-end encrypted, and matrixConfig.json sets no device_id: set one (for "
    "example \"WRENRELAY\") so that the relay can encrypt; it posts nothing in plain text there";
constexpr std::string_view kUserStreamLine =
    "the room is end-to-end encrypted, and the user stream keeps no state to hold the room's "
    "keys: use the x_chat or dm_events intake; the relay posts nothing in plain text there";
// Long enough that an idle relay wakes twice a minute, short enough that a
// proxy between keeps the connection.
constexpr auto kSyncTimeout = 30s;
constexpr size_t kLargestSyncAnswer = 16 * 1024 * 1024;
// Between the starts of two /sync requests, so that a server that answers
// at once every time cannot make a busy loop of it.
constexpr auto kSyncPacing = 1s;

std::string roomPath(std::string_view rest) {
  return "/rooms/" + pathSegment(matrixConfig.RoomId) + std::string(rest);
}

std::string fileProblem(std::string_view problem) {
  return std::string(kMatrixCryptoFileName) + ": " + std::string(problem) + "; " +
         std::string(kRestoreAdvice);
}

std::vector<std::string> textsOf(const Json* list) {
  std::vector<std::string> texts;
  if (!list) return texts;
  for (const Json& value : *list) {
    if (value.is_string()) texts.push_back(value.get<std::string>());
  }
  return texts;
}

void readRoomEvents(const Json* events, SyncAnswer& answer) {
  if (!events) return;
  for (const Json& event : *events) {
    std::string type = stringMember(event, "type");
    if (type == "m.room.encryption") answer.encryptionTurnedOn = true;
    if (type == "m.room.member") answer.membersChanged = true;
    if (type == "m.room.history_visibility") {
      const Json* content = objectMember(event, "content");
      std::string visibility = content ? stringMember(*content, "history_visibility") : "";
      if (!visibility.empty()) answer.historyVisibility = visibility;
    }
  }
}

bool isSuccess(const HttpResult& result) {
  return result.response && result.response->status >= 200 && result.response->status <= 299;
}

}  // namespace

std::optional<SyncAnswer> parseSyncAnswer(std::string_view body, std::string_view roomId) {
  Json sync = parseJsonText(body);
  SyncAnswer answer;
  answer.nextBatch = stringMember(sync, "next_batch");
  if (answer.nextBatch.empty()) return std::nullopt;
  if (const Json* toDevice = objectMember(sync, "to_device")) {
    if (const Json* events = arrayMember(*toDevice, "events")) {
      answer.crypto.toDeviceEvents = events->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
  }
  if (const Json* lists = objectMember(sync, "device_lists")) {
    answer.crypto.changed = textsOf(arrayMember(*lists, "changed"));
    answer.crypto.left = textsOf(arrayMember(*lists, "left"));
  }
  if (const Json* counts = objectMember(sync, "device_one_time_keys_count")) {
    answer.crypto.oneTimeKeyCounts = counts->dump();
    answer.namesKeyCounts = true;
  }
  if (const Json* fallback = arrayMember(sync, "device_unused_fallback_key_types")) {
    answer.crypto.unusedFallbackKeyTypes = textsOf(fallback);
  }
  const Json* rooms = objectMember(sync, "rooms");
  const Json* joined = rooms ? objectMember(*rooms, "join") : nullptr;
  const Json* room = joined ? objectMember(*joined, roomId) : nullptr;
  if (room) {
    if (const Json* state = objectMember(*room, "state")) {
      readRoomEvents(arrayMember(*state, "events"), answer);
    }
    if (const Json* timeline = objectMember(*room, "timeline")) {
      readRoomEvents(arrayMember(*timeline, "events"), answer);
      // Member events may have fallen into the gap.
      if (trueMember(*timeline, "limited")) answer.membersChanged = true;
    }
  }
  return answer;
}

std::string syncFilter(std::string_view roomId) {
  const Json nothing{{"types", Json::array()}};
  return Json{{"presence", nothing},
              {"account_data", nothing},
              {"room",
               {{"rooms", Json::array({roomId})},
                {"account_data", nothing},
                {"ephemeral", nothing},
                {"state", {{"types", {"m.room.encryption", "m.room.history_visibility"}}}},
                {"timeline",
                 {{"types", {"m.room.encryption", "m.room.history_visibility", "m.room.member"}},
                  {"limit", 20}}}}}}
      .dump();
}

std::unique_ptr<RoomEncryption> RoomEncryption::prepareOrExit(bool intakeHasCursor) {
  std::unique_ptr<RoomEncryption> encryption(new RoomEncryption(intakeHasCursor));
  // The user stream keeps no state: it refuses an encrypted room instead.
  if (!intakeHasCursor) return encryption;
  std::optional<std::string> content =
      readStateFileOrExit(kMatrixCryptoFileName, kRestoreAdvice, kLargestCryptoFile);
  if (!content) return encryption;
  std::optional<MatrixCryptoState> state = cryptoStateIn(*content);
  wipeSecret(*content);
  if (!state) exitWith(fileProblem("not the relay's crypto state"));
  if (!matrixConfig.DeviceId.empty() && matrixConfig.DeviceId != state->deviceId) {
    exitWith(fileProblem("its crypto device " + state->deviceId + " is not the device_id " +
                         matrixConfig.DeviceId + " that matrixConfig.json names"));
  }
  if (std::optional<std::string> failure = encryption->helper_.start()) exitWith(*failure);
  CryptoOpened opened = encryption->helper_.open(state->userId, state->deviceId, state->store);
  if (!opened.failure.empty()) {
    if (opened.code == kStoreUnreadable) exitWith(fileProblem("its crypto store cannot be read"));
    if (opened.code == kStoreOtherDevice) {
      exitWith(fileProblem("its crypto store belongs to another device or cannot be opened"));
    }
    exitWith(opened.failure);
  }
  if (opened.identity.curve25519 != state->curve25519 ||
      opened.identity.ed25519 != state->ed25519) {
    exitWith(fileProblem("its crypto store holds other identity keys than the file names"));
  }
  encryption->deviceOpen_ = true;
  encryption->since_ = state->since;
  encryption->state_ = std::move(state);
  return encryption;
}

namespace {

// The relay's one encryption, for the exit handler.
RoomEncryption* runningEncryption = nullptr;

}  // namespace

RoomEncryption::~RoomEncryption() {
  if (runningEncryption == this) runningEncryption = nullptr;
  stopSync();
}

void RoomEncryption::stopSync() {
  ending_.store(1);
  wakeSleepers(ending_);
  syncTransfer_.interrupt();
  if (syncThread_.joinable()) syncThread_.join();
}

void RoomEncryption::startOrExit(MatrixSession& session) {
  session_ = &session;
  // After a refused login the first send logs in again and decides then.
  if (matrixToken.AccessToken.empty()) return;
  std::string failure;
  std::optional<std::string> refusal = decide(failure);
  if (!failure.empty()) exitWith(failure);
  if (refusal) exitWith(*refusal);
}

bool RoomEncryption::roomIsEncrypted() {
  if (!decided_) {
    std::optional<std::string> refusal = decide(undecided_);
    if (refusal) refusal_ = *refusal;
    // A room whose state could not be read may be encrypted: nothing goes
    // out in plain text until it is known.
    if (!decided_) return true;
  }
  return encrypted_.load();
}

std::optional<std::string> RoomEncryption::decide(std::string& failure) {
  HttpRequest sent;
  HttpResult result =
      matrixClientRequest(*session_, "GET", roomPath("/state/m.room.encryption/"), {}, &sent);
  apiVersion_ = session_->apiVersion;
  constexpr std::string_view kUnknown = "; cannot tell whether the room is end-to-end encrypted";
  if (!result.response) {
    failure = result.failure + std::string(kUnknown);
    return std::nullopt;
  }
  if (result.response->status != 404 && !isSuccess(result)) {
    failure = matrixAnswerLine(sent, *result.response) + std::string(kUnknown);
    return std::nullopt;
  }
  failure.clear();
  decided_ = true;
  std::optional<std::string> refusal;
  if (isSuccess(result)) refusal = turnEncryptionOn();
  // A relay that cannot post into the room has nothing to follow there.
  if (refusal) return refusal;
  syncThread_ = std::thread([this] { syncLoop(); });
  // An intake that ends the process with exit() must not leave the loop
  // running while the process's static objects go away.
  runningEncryption = this;
  std::atexit([] {
    if (runningEncryption) runningEncryption->stopSync();
  });
  return std::nullopt;
}

std::optional<std::string> RoomEncryption::turnEncryptionOn() {
  encrypted_.store(true);
  session_->roomEncrypted = true;
  if (!intakeHasCursor_) return std::string(kUserStreamLine);
  if (matrixConfig.DeviceId.empty()) return std::string(kNoDeviceLine);
  HttpResult visibility =
      matrixClientRequest(*session_, "GET", roomPath("/state/m.room.history_visibility/"));
  std::lock_guard lock(mutex_);
  if (isSuccess(visibility)) {
    std::string named =
        stringMember(parseJsonText(visibility.response->body), "history_visibility");
    if (!named.empty()) historyVisibility_ = named;
  }
  if (state_ && ((!matrixToken.UserId.empty() && matrixToken.UserId != state_->userId) ||
                 matrixToken.DeviceId != state_->deviceId)) {
    return fileProblem("it belongs to device " + state_->deviceId + " of " + state_->userId +
                       ", not to this session's");
  }
  if (!state_) {
    if (std::optional<std::string> failure = openDevice(std::nullopt)) return failure;
  }
  writeLine("the room is end-to-end encrypted: sending as device " + state_->deviceId);
  return std::nullopt;
}

HttpResult RoomEncryption::clientRequest(const SyncToken& token, std::string method,
                                         std::string path, std::string body, HttpRequest& sent) {
  if (!token)
    return matrixClientRequest(*session_, std::move(method), std::move(path), std::move(body),
                               &sent);
  sent = {std::move(method),
          matrixConfig.Server + "/_matrix/client/" + apiVersion_ + path,
          {"Content-Type: application/json", "Authorization: Bearer " + *token},
          std::move(body)};
  return sendWithRetries(sent, forwardRetryWaits());
}

std::optional<std::string> RoomEncryption::openDevice(const SyncToken& token) {
  if (state_) {
    // A helper that ended is started again on the device's last saved store.
    if (deviceOpen_ && helper_.running()) return std::nullopt;
    logLine("the Matrix crypto helper is not running; starting it again");
    helper_.stop();
    if (std::optional<std::string> failure = helper_.start()) return failure;
    CryptoOpened opened = helper_.open(state_->userId, state_->deviceId, state_->store);
    if (!opened.failure.empty()) return opened.failure;
    deviceOpen_ = true;
    return std::nullopt;
  }
  std::string userId = matrixToken.UserId;
  std::string deviceId = matrixToken.DeviceId;
  if (userId.empty() || deviceId.empty()) {
    return std::string(
        "the homeserver did not name this session's user and device: cannot make "
        "a crypto device");
  }
  // Keys already published for the device with no state here: new keys would
  // silently make it another device to every reader.
  Json query{{"device_keys", {{userId, {deviceId}}}}};
  HttpRequest sent;
  HttpResult answer = clientRequest(token, "POST", "/keys/query", query.dump(), sent);
  if (!isSuccess(answer)) {
    return answer.response
               ? matrixAnswerLine(sent, *answer.response) + "; cannot check the device's keys"
               : answer.failure + "; cannot check the device's keys";
  }
  const Json keys = parseJsonText(answer.response->body);
  const Json* all = objectMember(keys, "device_keys");
  const Json* mine = all ? objectMember(*all, userId) : nullptr;
  if (mine && objectMember(*mine, deviceId)) {
    return std::string(kMatrixCryptoFileName) + " is missing, and the homeserver already holds " +
           "keys for device " + deviceId + ": " + std::string(kRestoreAdvice);
  }
  if (!helper_.running()) {
    if (std::optional<std::string> failure = helper_.start()) return failure;
  }
  CryptoOpened opened = helper_.open(userId, deviceId, std::nullopt);
  if (!opened.failure.empty()) return opened.failure;
  deviceOpen_ = true;
  state_ = MatrixCryptoState{userId, deviceId, opened.identity.curve25519, opened.identity.ed25519,
                             since_, ""};
  // Kept before its keys go up: a relay that ends after the upload and
  // before its answer comes back is then still this device when it starts.
  if (std::optional<std::string> failure = saveState()) return failure;
  if (std::optional<std::string> failure = sendRequests(token)) return failure;
  return saveState();
}

std::optional<std::string> RoomEncryption::sendOne(const CryptoRequest& request,
                                                   const SyncToken& token) {
  std::string method = "POST";
  std::string path;
  if (request.type == "keys_upload") {
    path = "/keys/upload";
  } else if (request.type == "keys_query") {
    path = "/keys/query";
  } else if (request.type == "keys_claim") {
    path = "/keys/claim";
  } else if (request.type == "signature_upload") {
    path = "/keys/signatures/upload";
  } else if (request.type == "to_device") {
    method = "PUT";
    path = "/sendToDevice/" + pathSegment(request.eventType) + "/" + pathSegment(request.txnId);
  } else {
    return "the Matrix crypto helper asks for a " + request.type + " request, which the relay " +
           "does not make";
  }
  HttpRequest http;
  HttpResult result = clientRequest(token, method, path, request.body, http);
  wipeSecret(http.body);
  if (!result.response) return result.failure + "; the room's keys were not sent";
  if (!isSuccess(result)) {
    return matrixAnswerLine(http, *result.response) + "; the room's keys were not sent";
  }
  return helper_.markSent(request, result.response->body);
}

std::optional<std::string> RoomEncryption::sendRequests(const SyncToken& token) {
  // Each answer may make the device ask for more (a key query after an
  // upload); a handful of rounds settles it.
  for (int round = 0; round < 8; ++round) {
    CryptoRequests pending = helper_.outgoing();
    if (!pending.failure.empty()) return pending.failure;
    if (pending.requests.empty()) return std::nullopt;
    for (const CryptoRequest& request : pending.requests) {
      if (std::optional<std::string> failure = sendOne(request, token)) return failure;
    }
  }
  return std::nullopt;
}

std::optional<std::string> RoomEncryption::refreshMembers() {
  HttpRequest request;
  HttpResult result = clientRequest(std::nullopt, "GET", roomPath("/joined_members"), {}, request);
  if (!result.response) return result.failure + "; the room's members are not known";
  if (!isSuccess(result)) {
    return matrixAnswerLine(request, *result.response) + "; the room's members are not known";
  }
  const Json answer = parseJsonText(result.response->body);
  const Json* joined = objectMember(answer, "joined");
  if (!joined) return std::string("the room's joined members answer names none");
  std::vector<std::string> members;
  for (const auto& [userId, ignored] : joined->items()) members.push_back(userId);
  if (std::optional<std::string> failure = helper_.track(members)) return failure;
  members_ = std::move(members);
  membersStale_ = false;
  return std::nullopt;
}

std::optional<std::string> RoomEncryption::shareRoomKey() {
  CryptoClaim claim = helper_.missingSessions(members_);
  if (!claim.failure.empty()) return claim.failure;
  if (claim.request) {
    if (std::optional<std::string> failure = sendOne(*claim.request, std::nullopt)) return failure;
  }
  CryptoRequests shares = helper_.share(matrixConfig.RoomId, members_, historyVisibility_);
  if (!shares.failure.empty()) return shares.failure;
  for (const CryptoRequest& request : shares.requests) {
    if (std::optional<std::string> failure = sendOne(request, std::nullopt)) return failure;
  }
  return std::nullopt;
}

std::optional<std::string> RoomEncryption::saveState() {
  CryptoSaved saved = helper_.save();
  if (!saved.failure.empty()) return saved.failure;
  if (!saved.store && state_->since == since_) return std::nullopt;
  if (saved.store) state_->store = std::move(*saved.store);
  state_->since = since_;
  std::string text = cryptoStateText(*state_);
  std::optional<std::string> failure = replaceStateFile(kMatrixCryptoFileName, text);
  wipeSecret(text);
  return failure;
}

EncryptedContent RoomEncryption::encrypt(std::string_view type, std::string_view content) {
  if (!decided_) return {{}, undecided_, false};
  if (!refusal_.empty()) return {{}, refusal_, true};
  if (!intakeHasCursor_) return {{}, std::string(kUserStreamLine), true};
  if (matrixConfig.DeviceId.empty()) return {{}, std::string(kNoDeviceLine), true};
  std::lock_guard lock(mutex_);
  EncryptedContent encrypted = encryptLocked(type, content);
  // A helper that ended since the last call is found out by the first
  // request it does not take: started again on the saved store (one line),
  // it is asked once more.
  if (!encrypted.failure.empty() && !encrypted.refused && state_ && !helper_.running()) {
    encrypted = encryptLocked(type, content);
  }
  return encrypted;
}

EncryptedContent RoomEncryption::encryptLocked(std::string_view type, std::string_view content) {
  bool newDevice = !state_;
  if (std::optional<std::string> failure = openDevice(std::nullopt))
    return {{}, *failure, newDevice};
  if (newDevice)
    logLine("the room turned end-to-end encryption on: sending as device " + state_->deviceId);
  if (membersStale_) {
    if (std::optional<std::string> failure = refreshMembers()) return {{}, *failure};
  }
  if (std::optional<std::string> failure = sendRequests(std::nullopt)) return {{}, *failure};
  if (std::optional<std::string> failure = shareRoomKey()) return {{}, *failure};
  CryptoEncrypted encrypted = helper_.encrypt(matrixConfig.RoomId, type, content);
  if (!encrypted.failure.empty()) return {{}, encrypted.failure};
  // Saved before the event goes out: a device that came back with an older
  // store would use the same message index again, which readers refuse.
  if (std::optional<std::string> failure = saveState()) return {{}, *failure};
  return {std::move(encrypted.content), {}};
}

void RoomEncryption::takeSync(const SyncAnswer& answer, const std::string& accessToken) {
  if (answer.encryptionTurnedOn) encrypted_.store(true);
  if (answer.membersChanged) membersStale_ = true;
  if (!answer.historyVisibility.empty()) historyVisibility_ = answer.historyVisibility;
  since_ = answer.nextBatch;
  if (!state_) return;
  CryptoSyncChanges crypto = answer.crypto;
  // An answer that names no one-time key counts tells nothing of them: the
  // device goes on with the ones it was last told rather than taking none as
  // zero and uploading keys after every long-poll.
  if (!answer.namesKeyCounts && keyCountsTold_)
    crypto.oneTimeKeyCounts = keyCountsTold_->oneTimeKeys;
  KeyCounts counts{crypto.oneTimeKeyCounts, crypto.unusedFallbackKeyTypes};
  // A long-poll that ended with nothing for the device would only have the
  // helper save its store and the file written again, twice a minute while
  // idle; its position is saved with the next change.
  if (crypto.toDeviceEvents == "[]" && crypto.changed.empty() && crypto.left.empty() &&
      keyCountsTold_ == counts) {
    return;
  }
  std::optional<std::string> failure = openDevice(accessToken);
  if (!failure) failure = helper_.receiveSync(crypto);
  // As for a send: a helper that ended is started again and asked once more.
  if (failure && !helper_.running()) {
    failure = openDevice(accessToken);
    if (!failure) failure = helper_.receiveSync(crypto);
  }
  if (!failure) keyCountsTold_ = std::move(counts);
  if (!failure) failure = sendRequests(accessToken);
  if (!failure) failure = saveState();
  if (failure) logLine(*failure + " (after /sync)");
}

std::optional<std::string> RoomEncryption::syncOnce(const std::string& since,
                                                    const std::string& accessToken,
                                                    std::string& failure, long& status) {
  std::string url = matrixConfig.Server + "/_matrix/client/" + apiVersion_ +
                    "/sync?filter=" + queryComponent(syncFilter(matrixConfig.RoomId)) +
                    "&timeout=" + std::to_string(std::chrono::milliseconds(kSyncTimeout).count());
  if (!since.empty()) url += "&since=" + queryComponent(since);
  HttpRequest request{"GET", std::move(url), {"Authorization: Bearer " + accessToken}, {}};
  std::string body;
  StreamOutcome outcome = syncTransfer_.run(
      request,
      [&](std::string_view chunk) {
        body.append(chunk);
        return body.size() <= kLargestSyncAnswer;
      },
      kSyncTimeout + 30s);
  status = outcome.status;
  if (outcome.end == StreamEnd::kBodyEnded) return body;
  wipeSecret(body);
  if (outcome.end == StreamEnd::kStoppedByReader) {
    failure = "GET /sync: the answer is larger than 16 MiB";
  } else if (outcome.end == StreamEnd::kNotAccepted) {
    failure = "GET /sync: status " + std::to_string(outcome.status);
  } else {
    failure = "GET /sync: " + (outcome.failure.empty() ? "the connection broke" : outcome.failure);
  }
  return std::nullopt;
}

bool RoomEncryption::pause(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (ending_.load() == 0) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= 0s) return true;
    sleepWhileEquals(ending_, 0, left);
  }
  return false;
}

void RoomEncryption::syncLoop() {
  Backoff failures(1s, 5min);
  while (ending_.load() == 0) {
    auto started = std::chrono::steady_clock::now();
    std::string since;
    {
      std::lock_guard lock(mutex_);
      since = since_;
    }
    std::string accessToken = sharedAccessToken();
    if (accessToken.empty()) {
      // The main flow logs in at its next send.
      if (!pause(5s)) return;
      continue;
    }
    std::string failure;
    long status = 0;
    std::optional<std::string> body = syncOnce(since, accessToken, failure, status);
    if (ending_.load() != 0) return;
    std::optional<SyncAnswer> answer;
    if (body) {
      answer = parseSyncAnswer(*body, matrixConfig.RoomId);
      wipeSecret(*body);
      if (!answer) failure = "GET /sync: the answer is no /sync answer";
    }
    if (!answer) {
      std::chrono::seconds wait = failures.next();
      logLine(failure + "; the room's encryption is followed again in " +
              std::to_string(wait.count()) + " s");
      if (!pause(wait)) return;
      continue;
    }
    failures.reset();
    {
      std::lock_guard lock(mutex_);
      takeSync(*answer, accessToken);
    }
    if (!pause(std::chrono::duration_cast<std::chrono::milliseconds>(
            kSyncPacing - (std::chrono::steady_clock::now() - started)))) {
      return;
    }
  }
}
