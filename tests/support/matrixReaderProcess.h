// A reader device of the real-homeserver tests: tests/support/matrixReader.mjs
// under Node, one Matrix user's device with a crypto machine of the relay's own
// package, driven by one JSON line per command. The object owns the process:
// it starts in the constructor and ends with the object. A command the reader
// refuses, or an answer that does not come, throws std::runtime_error. One
// thread owns a MatrixReaderProcess.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/childProcess.h"
#include "realHomeserver.h"

struct ReaderDecrypted {
  std::string type;
  nlohmann::json content;
  std::string senderDevice;
  std::string senderCurve25519;
};

struct ReaderFailure {
  std::string code;  // a DecryptionErrorCode name: "MissingRoomKey", "UnknownMessageIndex", ...
  std::string description;
};

// One event of a room's timeline as the reader sees it.
struct ReaderEvent {
  std::string type;
  std::string sender;
  std::string eventId;
  nlohmann::json content;                      // of a plain event
  std::optional<ReaderDecrypted> decrypted{};  // of an m.room.encrypted event that decrypted
  std::optional<ReaderFailure> failure{};      // of one that did not
};

class MatrixReaderProcess {
 public:
  MatrixReaderProcess();

  // Logs `account` in as `deviceId` in the server's login turn, publishes the
  // device's keys and makes the first /sync.
  void logIn(const RealHomeserver& server, const MatrixAccount& account,
             const std::string& deviceId);
  const std::string& deviceId() const { return deviceId_; }
  // The device's own keys, as it published them.
  const DeviceIdentity& identity() const { return identity_; }

  // One /sync: to-device messages (room keys among them) and device lists.
  void sync();
  void join(const std::string& roomId);
  // The room's timeline, oldest first, each m.room.encrypted event decrypted
  // or with its failure.
  std::vector<ReaderEvent> messages(const std::string& roomId);
  // The keys the server publishes for a device (/keys/query).
  std::optional<DeviceIdentity> identityOf(const std::string& userId, const std::string& deviceId);
  // How many room-key requests this device has sent.
  int roomKeyRequestsSent();
  // Verifies another device of the same user, so that a missing room key is
  // asked of it.
  void trustOwnDevice(const std::string& deviceId);
  // Sends `content` as an encrypted m.room.message, sharing the room key
  // first as a client does; returns the event ID.
  std::string sendEncrypted(const std::string& roomId, const nlohmann::json& content);

 private:
  nlohmann::json ask(nlohmann::json command);

  ChildProcess node_;
  std::string deviceId_;
  DeviceIdentity identity_;
};
