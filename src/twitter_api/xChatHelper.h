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

// The decoders return nullopt for a line that is not an answer of the protocol.
std::optional<HelperReady> parseReadyLine(std::string_view line);
std::optional<HelperReply> parseHelperReply(std::string_view line);
// An "ok" answer needs its private keys and public key.
std::optional<GeneratedKeys> parseGenerateReply(std::string_view line);
// An "ok" answer needs its private keys.
std::optional<RecoveredKeys> parseRecoverReply(std::string_view line);
// `expected` results are needed for an "ok" answer to count.
std::optional<DecryptReply> parseDecryptReply(std::string_view line, size_t expected);

// Where the helper script is, for a relay binary at `executable`: beside it
// in the build tree, or in ../lib/wrenrelay when installed.
std::vector<std::string> helperScriptCandidates(const std::string& executable);
// The first candidate that exists for the running binary (/proc/self/exe);
// `tried` gets every candidate.
std::optional<std::string> findHelperScript(std::vector<std::string>& tried);

// The oldest Node.js the helper runs on: xchat-helper/package.json's
// "engines", read by the build.
inline constexpr int kOldestNodeMajor = WRENRELAY_OLDEST_NODE_MAJOR;

class XChatHelper {
 public:
  // Starts `node script` and waits for its first line. Returns the log line
  // for a helper that cannot start, is not ready (its own words on what to
  // install) or speaks another protocol (readyProblem), or nullopt.
  std::optional<std::string> start(std::string nodePath, std::string scriptPath);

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
// found beside the running binary (findHelperScript).
StartedHelper startInstalledHelper(std::string_view nodeMissing);
