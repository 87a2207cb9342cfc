// The real homeserver of `make test-homeserver` (Synapse, started by
// scripts/test-homeserver) as the tests of the "homeserver" label reach it:
// its address and folder come from two environment variables, and without
// them those tests skip. RealHomeserver registers users and logs them in,
// keeping every test process of a run within the server's login limit;
// MatrixClient is one logged-in session doing what the tests need around the
// relay (rooms, members, the events a room holds, the admin API). Throws
// std::runtime_error, naming the request, when the server refuses. Each
// object belongs to the thread that made it; the files they share between the
// test processes (the admin's session, the login budget) are locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kHomeserverUrlVariable = "WRENRELAY_HOMESERVER_URL";
inline constexpr const char* kHomeserverDirVariable = "WRENRELAY_HOMESERVER_DIR";

// The one line a test prints when it skips for want of the server.
inline constexpr const char* kNoHomeserverLine =
    "no real homeserver (WRENRELAY_HOMESERVER_URL and WRENRELAY_HOMESERVER_DIR are unset): "
    "`make test-homeserver` runs these tests";

struct MatrixAccount {
  std::string localpart;
  std::string userId;  // "@localpart:localhost"
  std::string password;
};

struct MatrixLogin {
  std::string userId;
  std::string deviceId;
  std::string accessToken;
};

// What a room is made with: `m.room.encryption` (Megolm) in its initial state
// when `encrypted`, and its `m.room.history_visibility`.
struct RoomOptions {
  bool encrypted = false;
  std::string historyVisibility = "shared";
};

struct RoomEvent {
  std::string type;
  std::string sender;
  std::string eventId;
  nlohmann::json content;
  std::string transactionId{};  // unsigned.transaction_id: only in /sync, to the sending token
};

// A device's keys as the server publishes them (/keys/query).
struct DeviceIdentity {
  std::string curve25519;
  std::string ed25519;
  bool operator==(const DeviceIdentity&) const = default;
};

class RealHomeserver {
 public:
  // The server of the environment; nullopt when the variables are unset.
  static std::optional<RealHomeserver> fromEnvironment();

  const std::string& baseUrl() const { return baseUrl_; }

  // A new user (by the folder's register.sh) whose name starts with `role`
  // and ends in random letters, so that no two tests or runs share one.
  MatrixAccount registerUser(std::string_view role, bool admin = false) const;

  // Returns once one more login from this address is within the server's
  // limit, and counts it: call it right before each login, the relay's too.
  void awaitLoginTurn() const;
  // A password login (after awaitLoginTurn), naming `deviceId` when given.
  MatrixLogin logIn(const MatrixAccount& account, std::string_view deviceId = {}) const;

  // The session of the run's admin, made at its first use and kept in the
  // folder (mode 0600) for every later test process; its rate limits lifted.
  MatrixLogin admin() const;

  // Now, in the server's log: its end and the time. Whether the log shows,
  // within `timeout`, a request of `userId` whose path holds `pathPart` that
  // ended after `mark`: the tests' only view of what the relay asks the
  // server between its forwards. The server writes its log lines late, so
  // their time stamps count, not where they stand.
  struct LogMark {
    std::size_t offset = 0;
    std::chrono::system_clock::time_point at;
  };
  LogMark logMark() const;
  bool waitForLoggedRequest(const LogMark& mark, std::string_view userId, std::string_view pathPart,
                            std::chrono::milliseconds timeout) const;

  // The raw bytes of the server's database and its write-ahead log.
  std::string databaseBytes() const;

 private:
  RealHomeserver(std::string baseUrl, std::filesystem::path folder);
  std::filesystem::path tierFile(std::string_view name) const;
  void flushLog() const;

  std::string baseUrl_;
  std::filesystem::path folder_;
};

class MatrixClient {
 public:
  MatrixClient(const RealHomeserver& server, MatrixLogin login);

  // A private room (invitation only) with `options`; returns its ID.
  std::string createRoom(const RoomOptions& options);
  void invite(const std::string& roomId, const std::string& userId);
  // Sends a plain m.text event with `body`; returns its event ID.
  std::string sendText(const std::string& roomId, const std::string& body);

  // The events of the room this user may see, oldest first (/messages).
  std::vector<RoomEvent> roomEvents(const std::string& roomId);
  // The room's timeline in one first /sync of this session, with the
  // transaction IDs of the events this token sent.
  std::vector<RoomEvent> syncedTimeline(const std::string& roomId);
  std::optional<DeviceIdentity> deviceIdentity(const std::string& userId,
                                               const std::string& deviceId);
  bool tokenWorks();
  // A to-device message of `type` with an empty content to one device.
  void sendToDevice(const std::string& userId, const std::string& deviceId,
                    const std::string& type);

  // The admin API (this session must be an admin's).
  // Joins `userId` to the room (inviting it first), as the admin may.
  void forceJoin(const std::string& roomId, const std::string& userId);
  // Lifts the message rate limit of `userId`.
  void liftRateLimits(const std::string& userId);
  // The IDs of the user's devices.
  std::vector<std::string> devicesOf(const std::string& userId);

 private:
  nlohmann::json call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr);

  std::string baseUrl_;
  MatrixLogin login_;
  int transactions_ = 0;
};

// Random lower-case letters and digits, for names and markers no other run
// uses.
std::string randomLetters(size_t count);
