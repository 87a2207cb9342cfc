/*
 * Turns method calls into an exchange with a Node.js child process: one JSON line out, one line
 * back. The constructor starts the child and checks the version in its first line. After that the
 * commands go through ask, which turns a missing or refused answer into an exception, so the other
 * methods handle just successful answers. logIn fills in what deviceId() and identity() return, so
 * neither is of use before it.
 */
#include "matrixReaderProcess.h"

#include <csignal>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

constexpr int kReaderVersion = 1;
// Generous: a command may wait out a rate limit or page a long timeline.
constexpr auto kAnswerLimit = 90s;

// Absent members become empty strings or null JSON, while a string member of another type throws
// from nlohmann::json. An event with neither "decrypted" nor "error" leaves both optionals empty,
// which decryptionOf reports as a plain event.
ReaderEvent readerEventOf(const nlohmann::json& seen) {
  ReaderEvent event{seen.value("type", ""), seen.value("sender", ""), seen.value("event_id", ""),
                    seen.value("content", nlohmann::json())};
  if (seen.contains("decrypted")) {
    const nlohmann::json& clear = seen["decrypted"];
    event.decrypted =
        ReaderDecrypted{clear.value("type", ""), clear.value("content", nlohmann::json()),
                        clear.value("sender_device", ""), clear.value("sender_curve25519", "")};
  }
  if (seen.contains("error")) {
    event.failure =
        ReaderFailure{seen["error"].value("code", ""), seen["error"].value("description", "")};
  }
  return event;
}

}  // namespace

// Ignoring SIGPIPE affects the whole process and outlasts this object. If a later step throws, the
// destructor of MatrixReaderProcess does not run, but that of node_ does.
MatrixReaderProcess::MatrixReaderProcess() {
  // ChildProcess writes to a pipe whose reader may have died: that must fail,
  // not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<std::string> node = findOnPath("node");
  if (!node) throw std::runtime_error("no node on PATH for the reader device");
  std::string source = WRENRELAY_SOURCE_DIR;
  // An engaged optional here is the error text; an empty one means that the child started.
  if (std::optional<std::string> failure = node_.start(
          {*node, source + "/tests/support/matrixReader.mjs",
           source + "/matrix-crypto-helper/node_modules/@matrix-org/matrix-sdk-crypto-wasm"})) {
    throw std::runtime_error("the reader device did not start: " + *failure);
  }
  ChildLine first = node_.readLine(kAnswerLimit);
  // With exceptions turned off, a garbled line parses to a discarded value, which is not an
  // object, so it ends in the error below. A missing "reader" counts as 0 and fails the comparison
  // too.
  auto version = nlohmann::json::parse(first.line, nullptr, false);
  if (first.end != LineEnd::kLine || !version.is_object() ||
      version.value("reader", 0) != kReaderVersion) {
    throw std::runtime_error("the reader device did not say its version: " + first.line);
  }
}

// Commands and answers carry no ID and are matched by order alone, so the answer must be read
// before the next command is written.
nlohmann::json MatrixReaderProcess::ask(nlohmann::json command) {
  std::string name = command.value("cmd", "");
  if (!node_.writeLine(command.dump(), kAnswerLimit)) {
    throw std::runtime_error("the reader device took no " + name + " command");
  }
  ChildLine line = node_.readLine(kAnswerLimit);
  if (line.end != LineEnd::kLine) {
    throw std::runtime_error("the reader device gave no answer to " + name);
  }
  auto answer = nlohmann::json::parse(line.line, nullptr, false);
  // An answer without "ok" counts as a refusal. is_object() comes first because value() throws on
  // other kinds of JSON.
  if (!answer.is_object() || answer.value("ok", false) != true) {
    throw std::runtime_error("the reader device refused " + name + ": " + line.line);
  }
  return answer;
}

void MatrixReaderProcess::logIn(const RealHomeserver& server, const MatrixAccount& account,
                                const std::string& deviceId) {
  server.awaitLoginTurn();
  nlohmann::json answer = ask({{"cmd", "login"},
                               {"server", server.baseUrl()},
                               {"user", account.localpart},
                               {"password", account.password},
                               {"device_id", deviceId}});
  // Taken from the answer, not from the argument, so that deviceId() gives the ID the reader
  // reported.
  deviceId_ = answer.value("device_id", "");
  identity_ = {answer.value("curve25519", ""), answer.value("ed25519", "")};
}

void MatrixReaderProcess::sync() { ask({{"cmd", "sync"}}); }

void MatrixReaderProcess::join(const std::string& roomId) {
  ask({{"cmd", "join"}, {"room", roomId}});
}

std::vector<ReaderEvent> MatrixReaderProcess::messages(const std::string& roomId) {
  nlohmann::json answer = ask({{"cmd", "messages"}, {"room", roomId}});
  std::vector<ReaderEvent> events;
  for (const nlohmann::json& seen : answer.value("events", nlohmann::json::array())) {
    events.push_back(readerEventOf(seen));
  }
  return events;
}

std::optional<DeviceIdentity> MatrixReaderProcess::identityOf(const std::string& userId,
                                                              const std::string& deviceId) {
  nlohmann::json answer = ask({{"cmd", "identity_of"}, {"user", userId}, {"device", deviceId}});
  // Empty means that the reader answered without finding the device; a failed query throws from
  // ask instead.
  if (!answer.value("found", false)) return std::nullopt;
  return DeviceIdentity{answer.value("curve25519", ""), answer.value("ed25519", "")};
}

int MatrixReaderProcess::roomKeyRequestsSent() {
  // A missing count gives -1, which a test can tell from a true zero.
  return ask({{"cmd", "key_requests"}}).value("count", -1);
}

void MatrixReaderProcess::trustOwnDevice(const std::string& deviceId) {
  ask({{"cmd", "trust_own_device"}, {"device", deviceId}});
}

std::string MatrixReaderProcess::sendEncrypted(const std::string& roomId,
                                               const nlohmann::json& content) {
  return ask({{"cmd", "send"}, {"room", roomId}, {"content", content}}).value("event_id", "");
}
