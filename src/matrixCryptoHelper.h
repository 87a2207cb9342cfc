// The Matrix crypto helper process: the Node.js script that holds the relay's
// crypto device with Matrix's own crypto package (matrix-crypto-helper/), and
// the relay's side of its pipe protocol (one JSON request per line, one
// answer per line; its README). The parsers are pure; a MatrixCryptoHelper
// owns the running helper and is not synchronised: its one user serialises
// the calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/childProcess.h"

// The protocol this program speaks with its helper.
inline constexpr std::uint64_t kCryptoHelperProtocol = 1;

// One HTTP request the crypto device asks the relay to make. `body` is its
// JSON body; for "to_device" `eventType` and `txnId` name the path.
struct CryptoRequest {
  std::string id;
  std::string
      type;  // "keys_upload", "keys_query", "keys_claim", "to_device", "signature_upload", ...
  std::string body;
  std::string eventType;
  std::string txnId;
};

// The device's public identity keys (unpadded base64).
struct CryptoIdentity {
  std::string curve25519;
  std::string ed25519;
};

// The helper's codes for an open that fails.
inline constexpr std::string_view kStoreUnreadable = "store_unreadable";
inline constexpr std::string_view kStoreOtherDevice = "store_other_device";

struct CryptoOpened {
  CryptoIdentity identity;
  std::string code;     // the helper's code when it failed
  std::string failure;  // log-ready; empty when opened
};

struct CryptoRequests {
  std::vector<CryptoRequest> requests;
  std::string failure;
};

struct CryptoClaim {
  std::optional<CryptoRequest> request;  // none when every session exists
  std::string failure;
};

struct CryptoEncrypted {
  std::string content;  // the m.room.encrypted content, JSON
  std::string failure;
};

struct CryptoSaved {
  std::optional<std::string> store;  // the store's new snapshot; none when unchanged
  std::string failure;
};

// What one /sync answer tells the device.
struct CryptoSyncChanges {
  std::string toDeviceEvents = "[]";    // the to_device events, a JSON array
  std::vector<std::string> changed;     // device_lists.changed
  std::vector<std::string> left;        // device_lists.left
  std::string oneTimeKeyCounts = "{}";  // device_one_time_keys_count, a JSON object
  // device_unused_fallback_key_types; none from a server that does not say
  std::optional<std::vector<std::string>> unusedFallbackKeyTypes;
};

// The pure halves, for the tests and the fuzz target.
std::string cryptoOpenLine(std::string_view userId, std::string_view deviceId,
                           const std::optional<std::string>& store);
std::string cryptoSyncLine(const CryptoSyncChanges& changes);
std::optional<CryptoRequests> parseCryptoRequests(std::string_view line);
std::optional<CryptoOpened> parseCryptoOpened(std::string_view line);

class MatrixCryptoHelper {
 public:
  // Finds Node.js and the installed helper (or takes `script`), starts it
  // and waits for its ready line. Returns the log line for a helper that
  // cannot start, is not ready (its own words on what to install) or speaks
  // another protocol.
  std::optional<std::string> start(std::string script = {});
  bool running() { return child_.running(); }
  // Ends the helper (it ends when its input closes).
  void stop() { child_.stop(); }

  // Opens the device of `userId` and `deviceId` from `store` (a snapshot a
  // save() gave), or a new device when there is none.
  CryptoOpened open(std::string_view userId, std::string_view deviceId,
                    const std::optional<std::string>& store);
  CryptoRequests outgoing();
  std::optional<std::string> markSent(const CryptoRequest& request, std::string_view answer);
  std::optional<std::string> receiveSync(const CryptoSyncChanges& changes);
  std::optional<std::string> track(const std::vector<std::string>& users);
  CryptoClaim missingSessions(const std::vector<std::string>& users);
  // The room key's to-device requests for `users`' devices; `visibility` is
  // the room's history visibility ("shared", "joined", "invited", "world_readable").
  CryptoRequests share(std::string_view roomId, const std::vector<std::string>& users,
                       std::string_view visibility);
  CryptoEncrypted encrypt(std::string_view roomId, std::string_view type, std::string_view content);
  CryptoSaved save();

 private:
  // One request and its answer; the failure, or nullopt with `answer` set.
  std::optional<std::string> exchange(const std::string& request, std::string& answer);
  // As exchange(), and an answer that says ok; the failure otherwise.
  std::optional<std::string> ask(const std::string& request, std::string& answer);

  ChildProcess child_;
};
