#include "twitter_api/xChatHelper.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/secretFile.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The engine loads its WASM before it is ready; a busy machine can take a while.
constexpr auto kReadyLimit = 30s;
constexpr auto kLoadLimit = 30s;
// Decrypting and verifying costs a few milliseconds of CPU per event.
constexpr auto kDecryptBase = 30s;
constexpr auto kDecryptPerEvent = 50ms;
// A piece of a file costs the helper well under a second.
constexpr auto kMediaLimit = 30s;
// The helper gives a recovery 60 s across the backup's realms, and answers
// by then.
constexpr auto kRecoverLimit = 90s;

// A JSON object line, or a discarded value. The helper writes UTF-8, but
// text from other people is repaired rather than refused.
Json objectLine(std::string_view line) {
  Json value = parseRepairingJson(line);
  if (!value.is_object()) return Json(Json::value_t::discarded);
  return value;
}

std::optional<HelperReply> replyOf(const Json& answer) {
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) return std::nullopt;
  HelperReply reply;
  reply.ok = ok->get<bool>();
  if (!reply.ok) {
    reply.error = logSafe(textMember(answer, "error"));
    if (reply.error.empty()) reply.error = "the helper gave no reason";
    reply.code = logSafe(textMember(answer, "code"));
  }
  return reply;
}

// One answer line read: its object and the reply every answer carries, or
// nullopt when the line is not such an answer.
struct AnswerLine {
  Json json;
  HelperReply reply;
};

std::optional<AnswerLine> answerLineOf(std::string_view line) {
  Json answer = objectLine(line);
  if (answer.is_discarded()) return std::nullopt;
  std::optional<HelperReply> reply = replyOf(answer);
  if (!reply) return std::nullopt;
  return AnswerLine{std::move(answer), std::move(*reply)};
}

std::optional<std::uint64_t> countMember(const Json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || !member->is_number_unsigned()) return std::nullopt;
  return member->get<std::uint64_t>();
}

// A media entry needs its place, kind and hash key; it is dropped otherwise.
std::optional<XChatMedia> mediaOf(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::optional<std::uint64_t> place = countMember(entry, "place");
  XChatMedia media;
  media.kind = textMember(entry, "kind");
  media.mediaHashKey = textMember(entry, "media_hash_key");
  if (!place || media.kind.empty() || media.mediaHashKey.empty()) return std::nullopt;
  media.place = static_cast<size_t>(*place);
  media.width = countMember(entry, "width");
  media.height = countMember(entry, "height");
  media.filesizeBytes = countMember(entry, "filesize_bytes");
  media.durationMillis = countMember(entry, "duration_millis");
  media.filename = textMember(entry, "filename");
  media.plaintextSha256 = textMember(entry, "plaintext_sha256");
  bool hex = media.plaintextSha256.size() == 64 &&
             media.plaintextSha256.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) media.plaintextSha256.clear();
  return media;
}

// The bytes of an answer's "bytes": base64, or empty.
std::optional<std::string> bytesMember(const Json& answer) {
  auto member = answer.find("bytes");
  if (member == answer.end() || !member->is_string()) return std::nullopt;
  const std::string& text = member->get_ref<const std::string&>();
  if (text.empty()) return std::string();
  return base64Decode(text);
}

DecryptedEvent decryptedOf(const Json& result) {
  DecryptedEvent event;
  if (!result.is_object()) {
    event.error = "the helper's result is not an object";
    return event;
  }
  if (textMember(result, "status") != "ok") {
    event.error = logSafe(textMember(result, "error"));
    if (event.error.empty()) event.error = "the helper gave no reason";
    return event;
  }
  event.ok = true;
  event.type = textMember(result, "type");
  event.sequenceId = textMember(result, "sequence_id");
  event.messageId = textMember(result, "message_id");
  event.senderId = textMember(result, "sender_id");
  event.conversationId = textMember(result, "conversation_id");
  event.createdAtMsec = textMember(result, "created_at_msec");
  event.contentType = textMember(result, "content_type");
  event.text = textMember(result, "text");
  event.keyVersion = textMember(result, "key_version");
  event.unencrypted = trueMember(result, "unencrypted");
  auto attachments = result.find("attachments");
  if (attachments != result.end() && attachments->is_array()) {
    for (const Json& kind : *attachments) {
      if (kind.is_string()) event.attachments.push_back(kind.get<std::string>());
    }
  }
  if (const Json* media = arrayMember(result, "media")) {
    for (const Json& entry : *media) {
      if (std::optional<XChatMedia> file = mediaOf(entry)) event.media.push_back(std::move(*file));
    }
  }
  return event;
}

}  // namespace

std::string loadRequestLine(const XChatKeys& keys, std::string_view userId,
                            std::string_view registeredPublicKey) {
  return Json{{"op", "load"},
              {"private_keys", keys.privateKeys},
              {"key_version", keys.keyVersion},
              {"user_id", userId},
              {"registered_public_key", registeredPublicKey}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string decryptRequestLine(const std::vector<std::string>& keyEvents,
                               const std::vector<std::string>& events,
                               const std::vector<XChatPublicKey>& signingKeys,
                               const std::vector<size_t>& unencrypted) {
  Json keys = Json::array();
  for (const XChatPublicKey& key : signingKeys) {
    keys.push_back({{"user_id", key.userId},
                    {"public_key_version", key.publicKeyVersion},
                    {"signing_public_key", key.signingPublicKey},
                    {"public_key", key.publicKey},
                    {"identity_public_key_signature", key.identityPublicKeySignature}});
  }
  Json request{{"op", "decrypt"},
               {"key_events", keyEvents},
               {"events", events},
               {"signing_keys", std::move(keys)}};
  // Without the member the request is as it always was: every event encrypted.
  if (!unencrypted.empty()) request["unencrypted"] = unencrypted;
  return request.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string mediaOpenRequestLine(std::string_view conversationId, std::string_view keyVersion) {
  return Json{
      {"op", "media_open"}, {"conversation_id", conversationId}, {"key_version", keyVersion}}
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string mediaPushRequestLine(std::uint64_t handle, std::string_view bytes) {
  return Json{{"op", "media_push"}, {"handle", handle}, {"bytes", base64Encode(bytes)}}.dump();
}

std::string mediaFinishRequestLine(std::uint64_t handle) {
  return Json{{"op", "media_finish"}, {"handle", handle}}.dump();
}

std::string mediaSniffRequestLine(std::string_view bytes) {
  return Json{{"op", "media_sniff"}, {"bytes", base64Encode(bytes)}}.dump();
}

std::optional<MediaOpened> parseMediaOpenReply(std::string_view line) {
  std::optional<AnswerLine> read = answerLineOf(line);
  if (!read) return std::nullopt;
  const Json& answer = read->json;
  const HelperReply& reply = read->reply;
  MediaOpened opened{reply, 0};
  if (!reply.ok) return opened;
  std::optional<std::uint64_t> handle = countMember(answer, "handle");
  if (!handle) return std::nullopt;
  opened.handle = *handle;
  return opened;
}

std::optional<MediaPiece> parseMediaPieceReply(std::string_view line, MediaStep step) {
  std::optional<AnswerLine> read = answerLineOf(line);
  if (!read) return std::nullopt;
  const Json& answer = read->json;
  const HelperReply& reply = read->reply;
  MediaPiece piece{reply, {}, false};
  if (!reply.ok) return piece;
  std::optional<std::string> bytes = bytesMember(answer);
  if (!bytes) return std::nullopt;
  piece.bytes = std::move(*bytes);
  piece.complete = trueMember(answer, "complete");
  // A finish that does not say the stream ended well has not.
  if (step == MediaStep::kFinish && !piece.complete) return std::nullopt;
  return piece;
}

std::optional<MediaSniff> parseMediaSniffReply(std::string_view line) {
  std::optional<AnswerLine> read = answerLineOf(line);
  if (!read) return std::nullopt;
  const Json& answer = read->json;
  const HelperReply& reply = read->reply;
  MediaSniff sniff{reply, {}, {}, {}};
  if (!reply.ok) return sniff;
  sniff.mimetype = logSafe(textMember(answer, "mimetype"));
  sniff.width = countMember(answer, "width");
  sniff.height = countMember(answer, "height");
  return sniff;
}

std::optional<HelperReady> parseReadyLine(std::string_view line) {
  Json answer = objectLine(line);
  if (answer.is_discarded()) return std::nullopt;
  auto ok = answer.find("ok");
  // The helper from before protocol versions said "ready": a helper of
  // another protocol, whose reason for not starting is still worth its line.
  if (ok == answer.end()) ok = answer.find("ready");
  if (ok == answer.end() || !ok->is_boolean()) return std::nullopt;
  HelperReady result;
  result.ready = ok->get<bool>();
  auto protocol = answer.find("protocol");
  if (protocol != answer.end() && protocol->is_number_unsigned()) {
    result.protocol = protocol->get<std::uint64_t>();
  }
  result.xdkVersion = logSafe(textMember(answer, "xdk"));
  if (!result.ready) {
    result.code = logSafe(textMember(answer, "code"));
    result.error = logSafe(textMember(answer, "error"));
    if (result.error.empty()) result.error = "the X Chat helper did not say why it cannot start";
  }
  return result;
}

std::optional<std::string> readyProblem(const HelperReady& ready) {
  if (!ready.ready) return ready.error;
  if (ready.protocol == kHelperProtocol) return std::nullopt;
  std::string theirs =
      ready.protocol ? "protocol " + std::to_string(*ready.protocol) : "an unversioned protocol";
  return "the X Chat helper speaks " + theirs + ", not protocol " +
         std::to_string(kHelperProtocol) +
         " of this program: install the helper that came with it (make install puts it beside "
         "the binary)";
}

std::optional<HelperReply> parseHelperReply(std::string_view line) {
  Json answer = objectLine(line);
  if (answer.is_discarded()) return std::nullopt;
  return replyOf(answer);
}

std::optional<GeneratedKeys> parseGenerateReply(std::string_view line) {
  std::optional<AnswerLine> read = answerLineOf(line);
  if (!read) return std::nullopt;
  const Json& answer = read->json;
  const HelperReply& reply = read->reply;
  GeneratedKeys generated{reply, {}, {}};
  if (!reply.ok) return generated;
  auto key = answer.find("public_key");
  if (key == answer.end() || !key->is_object()) return std::nullopt;
  PublicKeyRegistration& registration = generated.registration;
  registration.publicKey = textMember(*key, "public_key");
  registration.publicKeyFingerprint = textMember(*key, "public_key_fingerprint");
  registration.signingPublicKey = textMember(*key, "signing_public_key");
  registration.identityPublicKeySignature = textMember(*key, "identity_public_key_signature");
  registration.signingPublicKeySignature = textMember(*key, "signing_public_key_signature");
  registration.registrationMethod = textMember(*key, "registration_method");
  registration.version = textMember(answer, "version");
  registration.generateVersion = trueMember(answer, "generate_version");
  generated.privateKeys = textMember(answer, "private_keys");
  if (generated.privateKeys.empty() || registration.publicKey.empty()) return std::nullopt;
  return generated;
}

std::optional<RecoveredKeys> parseRecoverReply(std::string_view line) {
  std::optional<AnswerLine> read = answerLineOf(line);
  if (!read) return std::nullopt;
  const Json& answer = read->json;
  const HelperReply& reply = read->reply;
  RecoveredKeys recovered{reply, {}, {}};
  if (!reply.ok) {
    auto guesses = answer.find("guesses_remaining");
    if (guesses != answer.end() && guesses->is_number_unsigned()) {
      recovered.guessesRemaining = guesses->get<std::uint64_t>();
    }
    return recovered;
  }
  recovered.privateKeys = textMember(answer, "private_keys");
  if (recovered.privateKeys.empty()) return std::nullopt;
  return recovered;
}

std::optional<DecryptReply> parseDecryptReply(std::string_view line, size_t expected) {
  std::optional<AnswerLine> read = answerLineOf(line);
  if (!read) return std::nullopt;
  const Json& answer = read->json;
  const HelperReply& reply = read->reply;
  DecryptReply decrypted{reply, {}};
  if (!reply.ok) return decrypted;
  auto results = answer.find("results");
  if (results == answer.end() || !results->is_array() || results->size() != expected) {
    return std::nullopt;
  }
  for (const Json& result : *results) decrypted.results.push_back(decryptedOf(result));
  return decrypted;
}

StartedHelper startInstalledHelper(std::string_view nodeMissing) {
  std::optional<std::string> node = findOnPath("node");
  if (!node) return {nullptr, std::string(nodeMissing)};
  std::vector<std::string> tried;
  std::optional<std::string> script = findInstalledScript("xchat-helper", tried);
  if (!script) {
    std::string places;
    for (const std::string& place : tried) places += (places.empty() ? "" : " nor ") + place;
    return {nullptr, "the X Chat helper is not installed: neither " + places +
                         " exists (make install puts it beside the binary)"};
  }
  auto helper = std::make_unique<XChatHelper>();
  // A file passes through in 64 KiB pieces, each leaving a few short-lived
  // strings and buffers: a young generation of 1 MB a half (V8's default
  // grows to 16 MB) keeps that garbage from adding tens of MB to what a
  // file costs, and no piece outgrows it.
  if (std::optional<std::string> failure =
          helper->start(*node, *script, {"--max-semi-space-size=1"})) {
    return {nullptr, *failure};
  }
  return {std::move(helper), {}};
}

std::optional<std::string> XChatHelper::start(std::string nodePath, std::string scriptPath,
                                              std::vector<std::string> nodeOptions) {
  std::vector<std::string> command{std::move(nodePath)};
  for (std::string& option : nodeOptions) command.push_back(std::move(option));
  command.push_back(std::move(scriptPath));
  if (std::optional<std::string> failure = child_.start(std::move(command))) {
    return "the X Chat helper cannot start: " + *failure;
  }
  ChildLine first = child_.readLine(kReadyLimit);
  if (first.end != LineEnd::kLine) {
    child_.stop();
    return first.end == LineEnd::kTimedOut
               ? std::string("the X Chat helper did not get ready in time")
               : std::string("the X Chat helper ended before it was ready");
  }
  std::optional<HelperReady> ready = parseReadyLine(first.line);
  if (!ready) {
    child_.stop();
    return "the X Chat helper's first line is not its ready line";
  }
  if (std::optional<std::string> problem = readyProblem(*ready)) {
    child_.stop();
    return problem;
  }
  return std::nullopt;
}

std::optional<std::string> XChatHelper::exchange(const std::string& request,
                                                 std::chrono::milliseconds limit,
                                                 std::string& answer) {
  if (!child_.running()) return "is not running";
  if (!child_.writeLine(request, limit)) return "did not take a request";
  ChildLine line = child_.readLine(limit);
  if (line.end == LineEnd::kTimedOut) return "did not answer in time";
  if (line.end == LineEnd::kClosed) return "ended";
  answer = std::move(line.line);
  return std::nullopt;
}

HelperReply XChatHelper::load(const XChatKeys& keys, std::string_view userId,
                              std::string_view registeredPublicKey) {
  loadLine_ = loadRequestLine(keys, userId, registeredPublicKey);
  std::string answer;
  if (std::optional<std::string> failure = exchange(*loadLine_, kLoadLimit, answer)) {
    return {false, "the X Chat helper " + *failure, {}};
  }
  std::optional<HelperReply> reply = parseHelperReply(answer);
  if (!reply) return {false, "the X Chat helper's answer is not of its protocol", {}};
  return *reply;
}

GeneratedKeys XChatHelper::generate() {
  std::string answer;
  if (std::optional<std::string> failure = exchange(R"({"op":"generate"})", kLoadLimit, answer)) {
    return {{false, "the X Chat helper " + *failure, {}}, {}, {}};
  }
  std::optional<GeneratedKeys> generated = parseGenerateReply(answer);
  // The answer holds the private keys: only this copy of them is kept.
  wipeSecret(answer);
  if (!generated) {
    return {{false, "the X Chat helper's answer is not of its protocol", {}}, {}, {}};
  }
  return std::move(*generated);
}

RecoveredKeys XChatHelper::recover(std::string_view pin, std::string_view juiceboxConfig,
                                   std::string_view keyVersion) {
  Json config = parseRepairingJson(juiceboxConfig);
  Json request = {{"op", "recover"}, {"key_version", keyVersion}, {"juicebox_config", config}};
  request["pin"] = std::string(pin);
  std::string line = request.dump(-1, ' ', false, Json::error_handler_t::replace);
  wipeSecret(request["pin"].get_ref<std::string&>());
  std::string answer;
  std::optional<std::string> failure = exchange(line, kRecoverLimit, answer);
  wipeSecret(line);
  if (failure) return {{false, "the X Chat helper " + *failure, {}}, {}, {}};
  std::optional<RecoveredKeys> recovered = parseRecoverReply(answer);
  // The answer holds the private keys: only this copy of them is kept.
  wipeSecret(answer);
  if (!recovered) {
    return {{false, "the X Chat helper's answer is not of its protocol", {}}, {}, {}};
  }
  return std::move(*recovered);
}

std::optional<std::string> XChatHelper::askRestarting(
    const std::string& request, std::chrono::milliseconds limit,
    const std::function<bool(const std::string&)>& takeAnswer) {
  std::string why;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string answer;
    std::optional<std::string> failure = exchange(request, limit, answer);
    if (!failure && takeAnswer(answer)) return std::nullopt;
    why = failure ? *failure : "answered out of protocol";
    if (attempt == 1) break;
    std::optional<std::string> restartFailure = restartAndReload();
    logLine("the X Chat helper " + why +
            (restartFailure ? "; " + *restartFailure : std::string("; restarted")));
    if (restartFailure) return restartFailure;
  }
  return "the X Chat helper " + why;
}

std::optional<std::string> XChatHelper::restartAndReload() {
  child_.kill();
  std::optional<std::string> failure = child_.restart();
  if (failure) return "the X Chat helper cannot start again: " + *failure;
  ChildLine first = child_.readLine(kReadyLimit);
  std::optional<HelperReady> ready;
  if (first.end == LineEnd::kLine) ready = parseReadyLine(first.line);
  std::optional<std::string> problem =
      ready ? readyProblem(*ready) : "the X Chat helper did not get ready again";
  if (problem) {
    child_.kill();
    return problem;
  }
  if (!loadLine_) return std::nullopt;
  std::string answer;
  std::optional<std::string> failed = exchange(*loadLine_, kLoadLimit, answer);
  std::optional<HelperReply> reply;
  if (!failed) reply = parseHelperReply(answer);
  if (!reply || !reply->ok) {
    child_.kill();
    return "the X Chat helper did not take its keys again";
  }
  return std::nullopt;
}

DecryptReply XChatHelper::decrypt(const std::vector<std::string>& keyEvents,
                                  const std::vector<std::string>& events,
                                  const std::vector<XChatPublicKey>& signingKeys,
                                  const std::vector<size_t>& unencrypted) {
  std::string request = decryptRequestLine(keyEvents, events, signingKeys, unencrypted);
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      kDecryptBase + kDecryptPerEvent * static_cast<long>(events.size()));
  std::optional<DecryptReply> reply;
  std::optional<std::string> failure =
      askRestarting(request, limit, [&](const std::string& answer) {
        reply = parseDecryptReply(answer, events.size());
        return reply.has_value();
      });
  if (failure) return {{false, *failure, {}}, {}};
  return *reply;
}

MediaOpened XChatHelper::mediaOpen(std::string_view conversationId, std::string_view keyVersion) {
  std::optional<MediaOpened> opened;
  std::optional<std::string> failure =
      askRestarting(mediaOpenRequestLine(conversationId, keyVersion), kMediaLimit,
                    [&](const std::string& answer) {
                      opened = parseMediaOpenReply(answer);
                      return opened.has_value();
                    });
  if (failure) return {{false, *failure, {}}, 0};
  return *opened;
}

namespace {

// A piece of a stream is not asked again: a restarted helper has no stream.
template <typename Answer, typename Parse>
Answer askOnce(ChildProcess& child, const std::string& request, Parse parse) {
  auto failed = [](std::string why) {
    Answer answer;
    answer.reply = {false, "the X Chat helper " + why, {}};
    return answer;
  };
  if (!child.running()) return failed("is not running");
  if (!child.writeLine(request, kMediaLimit)) return failed("did not take a request");
  ChildLine line = child.readLine(kMediaLimit);
  if (line.end != LineEnd::kLine) {
    // Killed so that the next request starts it afresh, not in mid-answer.
    child.kill();
    return failed(line.end == LineEnd::kTimedOut ? "did not answer in time" : "ended");
  }
  std::optional<Answer> answer = parse(line.line);
  if (!answer) {
    child.kill();
    return failed("answered out of protocol");
  }
  return std::move(*answer);
}

}  // namespace

MediaPiece XChatHelper::mediaPush(std::uint64_t handle, std::string_view ciphertext) {
  return askOnce<MediaPiece>(
      child_, mediaPushRequestLine(handle, ciphertext),
      [](std::string_view line) { return parseMediaPieceReply(line, MediaStep::kPush); });
}

MediaPiece XChatHelper::mediaFinish(std::uint64_t handle) {
  return askOnce<MediaPiece>(child_, mediaFinishRequestLine(handle), [](std::string_view line) {
    return parseMediaPieceReply(line, MediaStep::kFinish);
  });
}

MediaSniff XChatHelper::mediaSniff(std::string_view firstBytes) {
  std::string request =
      mediaSniffRequestLine(firstBytes.substr(0, std::min(firstBytes.size(), kMediaPieceBytes)));
  std::optional<MediaSniff> sniff;
  std::optional<std::string> failure =
      askRestarting(request, kMediaLimit, [&](const std::string& answer) {
        sniff = parseMediaSniffReply(answer);
        return sniff.has_value();
      });
  if (failure) return {{false, *failure, {}}, {}, {}, {}};
  return *sniff;
}
