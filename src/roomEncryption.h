// The room's end-to-end encryption: whether the room is encrypted (its
// m.room.encryption state, read at start and followed through /sync), the
// relay's crypto device in the Matrix crypto helper with its state file
// matrixCrypto.json, and the /sync loop that feeds the device on a thread of
// its own. The sends call encrypt() on the main flow; one lock guards the
// device and the room's state, and it is never held across the /sync
// long-poll or a forward. docs/matrix-encryption.md explains it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "matrix.h"
#include "matrixCryptoHelper.h"
#include "matrixCryptoState.h"
#include "platform/httpClient.h"

// What one /sync answer says, as far as the relay cares.
struct SyncAnswer {
  std::string nextBatch;
  CryptoSyncChanges crypto;
  bool namesKeyCounts = false;      // device_one_time_keys_count was there
  bool encryptionTurnedOn = false;  // an m.room.encryption event in the room
  bool membersChanged = false;      // a member event, or a gap in the room's timeline
  std::string historyVisibility;    // the room's newest m.room.history_visibility, if any
};

// The answer's parts; nullopt when it is no /sync answer (no next_batch).
std::optional<SyncAnswer> parseSyncAnswer(std::string_view body, std::string_view roomId);
// The /sync filter: the room's encryption, visibility and member events and
// the to-device events, nothing else.
std::string syncFilter(std::string_view roomId);

class RoomEncryption final : public RoomEventEncrypter {
 public:
  // Before the login: reads matrixCrypto.json and, when it exists, opens its
  // device in the helper. A file that cannot be read, is damaged, belongs to
  // another device than the settings name, or holds a store the helper
  // cannot open is one log line and ends the process with status 1.
  static std::unique_ptr<RoomEncryption> prepareOrExit(bool intakeHasCursor);
  ~RoomEncryption() override;

  // After the login: reads the room's encryption. An encrypted room needs a
  // device_id in the settings and an intake that keeps state; then the
  // device is opened (a new one when there is no state file, unless the
  // homeserver already holds keys for the device) and its keys uploaded.
  // Every refusal is one log line and exit status 1. Then starts the /sync
  // loop, which runs until the object ends. Without a token (a refused
  // login) all this waits for the first send, which logs in again. The
  // `session` is kept for the run.
  void startOrExit(MatrixSession& session);

  bool roomIsEncrypted() override;
  EncryptedContent encrypt(std::string_view type, std::string_view content) override;

 private:
  explicit RoomEncryption(bool intakeHasCursor) : intakeHasCursor_(intakeHasCursor) {}

  // Reads the room's encryption state; `failure` says why it could not.
  // Returns why the relay cannot post into an encrypted room, if it cannot.
  std::optional<std::string> decide(std::string& failure);
  std::optional<std::string> turnEncryptionOn();

  // The token a request carries: nullopt on the main flow, which sends with
  // its own and logs in again when it dies (matrixClientRequest); on the
  // /sync thread, the loop's copy, which only the main flow renews.
  using SyncToken = std::optional<std::string>;

  // Each of these is called with `mutex_` held.
  HttpResult clientRequest(const SyncToken& token, std::string method, std::string path,
                           std::string body, HttpRequest& sent);
  std::optional<std::string> openDevice(const SyncToken& token);
  std::optional<std::string> sendRequests(const SyncToken& token);
  std::optional<std::string> sendOne(const CryptoRequest& request, const SyncToken& token);
  std::optional<std::string> refreshMembers();
  std::optional<std::string> shareRoomKey();
  std::optional<std::string> saveState();
  EncryptedContent encryptLocked(std::string_view type, std::string_view content);
  void takeSync(const SyncAnswer& answer, const std::string& accessToken);

  void syncLoop();
  // Ends the /sync loop and waits for it; a long-poll is interrupted.
  void stopSync();
  // One /sync request; the answer's body when it was 200.
  std::optional<std::string> syncOnce(const std::string& since, const std::string& accessToken,
                                      std::string& failure, long& status);
  // Sleeps `wait` or until the object ends; false when it ends.
  bool pause(std::chrono::milliseconds wait);

  const bool intakeHasCursor_;
  MatrixSession* session_ = nullptr;
  // Main flow only: whether the room's state was read, why not, and why the
  // relay cannot encrypt there.
  bool decided_ = false;
  std::string undecided_;
  std::string refusal_;
  std::string apiVersion_ = "r0";  // the session's, once the start has settled it

  std::mutex mutex_;                        // guards everything below but the atomics
  std::optional<MatrixCryptoState> state_;  // as last saved, or read at start
  MatrixCryptoHelper helper_;
  bool deviceOpen_ = false;
  std::string since_;
  std::vector<std::string> members_;
  bool membersStale_ = true;
  std::string historyVisibility_ = "shared";
  // The key counts the device was last told by /sync: an answer that brings
  // no other ones and no device changes is not handed over.
  struct KeyCounts {
    std::string oneTimeKeys;
    std::optional<std::vector<std::string>> unusedFallbackTypes;
    bool operator==(const KeyCounts&) const = default;
  };
  std::optional<KeyCounts> keyCountsTold_;

  std::atomic<bool> encrypted_{false};
  std::atomic<std::uint32_t> ending_{0};
  StreamTransfer syncTransfer_;
  std::thread syncThread_;
};
