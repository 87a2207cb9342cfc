// The X Chat helper process: the Node.js script that decrypts and verifies
// events with X's Chat XDK, and the relay's side of its pipe protocol (one
// JSON request per line, one answer per line; docs/x-chat.md). The encoders
// and decoders are pure; an XChatHelper owns the running helper and belongs
// to the thread that made it (the intake's main flow).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/childProcess.h"
#include "twitter_api/keyRegistration.h"
#include "twitter_api/xChatApi.h"

// The account's keys as xChatKeys.json holds them. `privateKeys` is a secret.
struct XChatKeys {
  std::string privateKeys;  // base64 of the XDK's key export
  std::string keyVersion;   // digits: the version the public keys are registered under
};

// The protocol this program speaks with its helper; the helper names its own
// in the ready line, and a helper of another version is not started.
inline constexpr std::uint64_t kHelperProtocol = 2;

// The helper's first line.
struct HelperReady {
  bool ready = false;
  // The helper's protocol version; nullopt for a helper from before versions.
  std::optional<std::uint64_t> protocol;
  std::string xdkVersion;
  std::string code;   // when not ready: "node_too_old", "xdk_not_installed", ...
  std::string error;  // when not ready: what is missing and how to install it
};

// Why a helper that sent `ready` cannot be used: its own reason when it is
// not ready, or that it speaks another protocol. nullopt when it can.
std::optional<std::string> readyProblem(const HelperReady& ready);

// The helper's codes for the failures a caller tells apart (the helper's
// README lists them all).
inline constexpr std::string_view kKeysMismatch = "keys_mismatch";

struct HelperReply {
  bool ok = false;
  std::string error;
  // When not ok, the helper's name for the case ("keys_not_an_export",
  // "keys_mismatch", "not_loaded", "bad_request", "xdk_failed", the backup's
  // codes, ...); empty when the failure is this side's (no answer, out of
  // protocol).
  std::string code;
};

// A media attachment of a decrypted message, as the sender describes it:
// every field is theirs, unchecked but for its type.
struct XChatMedia {
  size_t place = 0;  // its index among the message's attachments
  std::string kind;  // "image", "gif", "video", "audio", "file", "svg"
  std::string mediaHashKey;
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
  std::optional<std::uint64_t> filesizeBytes;
  std::optional<std::uint64_t> durationMillis;
  std::string filename;         // empty when none is given
  std::string plaintextSha256;  // lower-case hex; empty when none is given
};

// One entry of a decrypt answer.
struct DecryptedEvent {
  bool ok = false;
  std::string error;  // the XDK's reason when not ok
  std::string type;   // "message", "keyChange", "typing", ...
  std::string sequenceId;
  std::string messageId;
  std::string senderId;
  std::string conversationId;
  std::string createdAtMsec;
  std::string contentType;  // "text", "reaction", "edit", ...; empty when not a message
  std::string text;
  std::vector<std::string> attachments;  // kinds: "image", "video", "file", ...
  std::vector<XChatMedia> media;         // the attachments that are files X keeps
  std::string keyVersion;
  // Sent without end-to-end encryption (no key version on the page nor in
  // the envelope): the XDK opened it without a signature to check.
  bool unencrypted = false;
};

struct DecryptReply {
  HelperReply reply;
  std::vector<DecryptedEvent> results;  // one per event sent, when reply.ok
};

// A generate answer: fresh key pairs, their private keys (a secret) and what
// X needs to register the public keys.
struct GeneratedKeys {
  HelperReply reply;
  std::string privateKeys;  // base64 of the XDK's key export
  PublicKeyRegistration registration;
};

// A recover answer: the account's private keys (a secret) from the secure key
// backup, or why the backup gave none: reply.code is then the backup's case
// ("invalid_pin", "invalid_auth", "upgrade_required", "rate_limited",
// "not_registered", "transient", "timeout", "no_configuration",
// "not_a_key_export", ...) or another failure's code.
struct RecoveredKeys {
  HelperReply reply;
  std::string privateKeys;                        // base64 of the XDK's key export, when reply.ok
  std::optional<std::uint64_t> guessesRemaining;  // with "invalid_pin"
};

// The helper's codes for a file that cannot be opened: no key of its
// conversation and version is kept, a piece does not authenticate, or it
// ends before its last frame.
inline constexpr std::string_view kNoConversationKey = "no_conversation_key";
inline constexpr std::string_view kMediaNotAuthentic = "media_not_authentic";
inline constexpr std::string_view kMediaCutShort = "media_cut_short";
// The most bytes one media_push or media_sniff carries.
inline constexpr size_t kMediaPieceBytes = 64 * 1024;

// A media_push or media_finish answer: the plaintext so far, and after
// media_finish whether the stream authenticated to its end.
struct MediaPiece {
  HelperReply reply;
  std::string bytes;
  bool complete = false;
};

struct MediaOpened {
  HelperReply reply;
  std::uint64_t handle = 0;
};

// What the first bytes of a file are, by their magic numbers.
struct MediaSniff {
  HelperReply reply;
  std::string mimetype;  // empty when the XDK recognises none
  std::optional<std::uint64_t> width;
  std::optional<std::uint64_t> height;
};

// Request lines, without their line feed.
std::string loadRequestLine(const XChatKeys& keys, std::string_view userId,
                            std::string_view registeredPublicKey);
// `signingKeys` are the only keys the events are verified against: those of
// their senders and the account. `unencrypted` lists the indexes of the
// events the page gives no key version: only those may open without a
// verified signature.
std::string decryptRequestLine(const std::vector<std::string>& keyEvents,
                               const std::vector<std::string>& events,
                               const std::vector<XChatPublicKey>& signingKeys,
                               const std::vector<size_t>& unencrypted = {});

std::string mediaOpenRequestLine(std::string_view conversationId, std::string_view keyVersion);
// `bytes` at most kMediaPieceBytes.
std::string mediaPushRequestLine(std::uint64_t handle, std::string_view bytes);
std::string mediaFinishRequestLine(std::uint64_t handle);
std::string mediaSniffRequestLine(std::string_view bytes);

// The decoders return nullopt for a line that is not an answer of the protocol.
std::optional<HelperReady> parseReadyLine(std::string_view line);
std::optional<HelperReply> parseHelperReply(std::string_view line);
// An "ok" answer needs its private keys and public key.
std::optional<GeneratedKeys> parseGenerateReply(std::string_view line);
// An "ok" answer needs its private keys.
std::optional<RecoveredKeys> parseRecoverReply(std::string_view line);
// `expected` results are needed for an "ok" answer to count.
std::optional<DecryptReply> parseDecryptReply(std::string_view line, size_t expected);

std::optional<MediaOpened> parseMediaOpenReply(std::string_view line);
// Which request a media piece answers: media_push, or media_finish, whose
// answer must say the stream is complete.
enum class MediaStep { kPush, kFinish };
std::optional<MediaPiece> parseMediaPieceReply(std::string_view line, MediaStep step);
std::optional<MediaSniff> parseMediaSniffReply(std::string_view line);

// The oldest Node.js the helper runs on: xchat-helper/package.json's
// "engines", read by the build.
inline constexpr int kOldestNodeMajor = WRENRELAY_OLDEST_NODE_MAJOR;

class XChatHelper {
 public:
  // Starts `node [nodeOptions] script` and waits for its first line. Returns the log line
  // for a helper that cannot start, is not ready (its own words on what to
  // install) or speaks another protocol (readyProblem), or nullopt.
  std::optional<std::string> start(std::string nodePath, std::string scriptPath,
                                   std::vector<std::string> nodeOptions = {});

  // Hands over the keys; kept for a restart. The reply's error never holds a secret.
  HelperReply load(const XChatKeys& keys, std::string_view userId,
                   std::string_view registeredPublicKey);
  // Decrypts `events` (base64 MessageEvents) with the page's key events,
  // verifying them against `signingKeys` alone. A helper that dies, hangs or
  // answers out of protocol is restarted (one log line), given its keys
  // again, and asked once more.
  DecryptReply decrypt(const std::vector<std::string>& keyEvents,
                       const std::vector<std::string>& events,
                       const std::vector<XChatPublicKey>& signingKeys,
                       const std::vector<size_t>& unencrypted = {});

  // A file of a decrypted message, opened in pieces: mediaOpen() under the
  // conversation key of `keyVersion` (the helper keeps the keys of the
  // events it decrypted), then mediaPush() each piece of ciphertext of at
  // most kMediaPieceBytes in order, then mediaFinish(): only then is the
  // plaintext the file's. One stream at a time; opening another abandons
  // the one before. mediaOpen() and mediaSniff() restart a helper that
  // fails, as decrypt() does; a stream does not survive that.
  MediaOpened mediaOpen(std::string_view conversationId, std::string_view keyVersion);
  MediaPiece mediaPush(std::uint64_t handle, std::string_view ciphertext);
  MediaPiece mediaFinish(std::uint64_t handle);
  MediaSniff mediaSniff(std::string_view firstBytes);

  // Makes new key pairs (for wrenrelay-keys). Not retried: a restarted
  // helper would make others.
  GeneratedKeys generate();

  // Recovers the private keys of `keyVersion` from the secure key backup of
  // `juiceboxConfig` (the record's juicebox_config, JSON) with `pin`; the
  // helper's own copies of both secrets are wiped. Not retried: each try may
  // spend one of the backup's wrong-PIN allowance.
  RecoveredKeys recover(std::string_view pin, std::string_view juiceboxConfig,
                        std::string_view keyVersion);

  pid_t pid() const { return child_.pid(); }
  void stop() { child_.stop(); }

 private:
  std::optional<std::string> exchange(const std::string& request, std::chrono::milliseconds limit,
                                      std::string& answer);
  // Sends `request` until `takeAnswer` accepts the answer: a helper that
  // dies, hangs or answers out of protocol is restarted (one log line), given
  // its keys again and asked once more. Returns why it failed, or nullopt.
  std::optional<std::string> askRestarting(
      const std::string& request, std::chrono::milliseconds limit,
      const std::function<bool(const std::string&)>& takeAnswer);
  std::optional<std::string> restartAndReload();

  ChildProcess child_;
  std::optional<std::string> loadLine_;  // holds the private keys: never logged
};

// A helper started where it is installed, or why not.
struct StartedHelper {
  std::unique_ptr<XChatHelper> helper;  // running and ready, when `failure` is empty
  std::string failure;                  // a log line saying what is missing and how to get it
};

// Starts the installed helper: `node` from PATH (`nodeMissing` is the failure
// without one, in the words of the program that needs it), then the script
// found beside the running binary (findInstalledScript).
StartedHelper startInstalledHelper(std::string_view nodeMissing);
