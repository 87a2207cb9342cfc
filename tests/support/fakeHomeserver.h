// The stand-in Matrix homeserver: password login, whoami and m.room.message
// (or m.room.encrypted, kept as sent) events under r0 and v3 (or v3 only),
// one event per transaction ID and device as a real homeserver keeps them,
// with scripted faults for the next login and send requests, scripted token
// expiry, answers that reflect the request's headers and answers held back
// after the event is stored. For end-to-end encryption it keeps what a
// client of the bot needs: the room's encryption and members, the keys
// endpoints, to-device sends and a /sync long-poll that carries the room
// turning encryption on and device list changes.
// Safe from any thread; its handlers run on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fakeHttpServer.h"

struct HomeserverAccount {
  std::string user = "bot";
  std::string password = "made-up-matrix-password";
  std::string accessToken = "made-up-matrix-access-token";
};

struct DeliveredEvent {
  std::string txnId;
  std::string roomId;  // percent-decoded from the path
  std::string body;    // the event's "body" member
  std::string msgtype;
  std::string eventId;  // "$1" for the first event, and so on
  RecordedRequest request;
  std::string deviceId{};  // the device of the token it was sent with
  std::string url{};       // the event's "url" member (media events)
  nlohmann::json info{};   // the event's "info" member, null when absent
  std::string type{};      // "m.room.message" or "m.room.encrypted", from the path
};

// One POST keys/upload, as the stand-in took it.
struct KeysUpload {
  std::string deviceId;       // the device of the token it was sent with
  nlohmann::json deviceKeys;  // its "device_keys", null when it had none
  size_t oneTimeKeys = 0;
  size_t fallbackKeys = 0;
};

// One PUT sendToDevice/{type}/{txn}.
struct ToDeviceSend {
  std::string eventType;
  std::string txnId;
  std::string senderDevice;  // the device of the token it was sent with
  nlohmann::json messages;   // its "messages": user ID -> device ID -> content
};

// One file uploaded to the media repository.
struct UploadedMedia {
  std::string contentType;  // the request's Content-Type
  std::string filename;     // the "filename" query parameter, percent-decoded
  std::string bytes;
  std::string contentUri;  // "mxc://fake.server/m1", ...
  std::string version;     // "v3" or "r0"
};

class FakeHomeserver {
 public:
  explicit FakeHomeserver(HomeserverAccount account = {});

  std::string baseUrl() const { return server_.baseUrl(); }
  const HomeserverAccount& account() const { return account_; }

  // Every later login gets `answer` instead of the normal one.
  void overrideLoginAnswer(ScriptedAnswer answer);
  // The next logins get these answers, one each, before any override.
  void queueLoginAnswers(std::vector<ScriptedAnswer> answers);
  // The next send requests get these answers, one each, in order, before
  // any checking; then the normal handling resumes.
  void queueSendAnswers(std::vector<ScriptedAnswer> answers);

  // The token in use dies now, or after `sends` more accepted sends: every
  // later send with it gets 401 M_UNKNOWN_TOKEN with this "soft_logout", and
  // a login gives a new token (the account's token, then "-1", "-2", ...).
  void expireToken(bool softLogout);
  void expireTokenAfter(int sends, bool softLogout);
  std::string currentToken() const;
  // Later logins with the account's password are refused (403 M_FORBIDDEN).
  void changePassword(std::string password);

  // From now on r0 paths get 404 M_UNRECOGNIZED, as on a server without them.
  void serveOnlyV3();
  // Send answers (and whoami answers) name every header of the request in a
  // member "request_headers", as some proxies and debugging servers do.
  void reflectRequestHeaders();
  // A send answer is written `delay` after its event was stored: time for a
  // test to kill the relay between the delivery and its cursor write.
  void delaySendAnswers(std::chrono::milliseconds delay);

  // The media repository: GET .../config names `limit` as m.upload.size (none
  // when nullopt); uploads of more bytes get 413 M_TOO_LARGE.
  void setUploadLimit(std::optional<std::uint64_t> limit);
  // From now on /_matrix/media/v3/ paths get 404 M_UNRECOGNIZED (r0 only).
  void serveMediaOnlyR0();
  // The next uploads get these answers, one each, before any checking.
  void queueUploadAnswers(std::vector<ScriptedAnswer> answers);
  // While held, a media event (a send whose content has a "url") is not
  // stored and gets no answer until the client goes away or the hold ends:
  // time for a test to kill the relay between an upload and its event.
  void holdMediaEvents(bool held);
  int heldMediaEvents() const;  // media events held so far
  std::vector<UploadedMedia> uploads() const;
  int mediaConfigRequests() const;  // answered GET .../config requests

  // End-to-end encryption, as far as the bot's client uses it. The room is
  // plain until encryptRoom(): from then on its m.room.encryption state is
  // Megolm's, and the next /sync answer (a waiting long-poll is answered at
  // once) carries that state event in the timeline of !wren:localhost.
  void encryptRoom();
  // `userId` joins the room: joined_members names it beside the bot, and
  // the next /sync answer carries its member event and names it in
  // device_lists.changed.
  void addMember(std::string userId);
  // A device of another user, published as the body of its client's
  // keys/upload would publish it: keys/query names it, keys/claim hands out
  // its one-time keys and then its fallback key.
  void addDevice(const std::string& userId, const nlohmann::json& keysUpload);
  // The next /sync answer names `userId` in device_lists.changed.
  void announceDeviceChange(std::string userId);
  // Waits until a /sync request came since an answer that carried all that
  // was announced so far: the client has taken it.
  bool waitUntilSyncTaken(std::chrono::milliseconds timeout) const;
  // A keys/upload answer is written `delay` after the keys are stored: time
  // for a test to kill the client between the two.
  void delayKeysUploadAnswers(std::chrono::milliseconds delay);
  std::vector<KeysUpload> keysUploads() const;
  std::vector<ToDeviceSend> toDeviceSends() const;
  // The device keys the server publishes for `deviceId` of `userId`; null
  // when none.
  nlohmann::json deviceKeysOf(const std::string& userId, const std::string& deviceId) const;
  // The one-time keys of the bot's `deviceId` not claimed yet.
  size_t oneTimeKeysLeft(const std::string& deviceId) const;
  // A /sync long-poll with nothing new is answered after `limit` at most
  // (30 s until this is called), whatever timeout the client asked for.
  void limitLongPolls(std::chrono::milliseconds limit);
  // From now on /sync answers name no device_one_time_keys_count, as the
  // client-server API allows a server to leave it out.
  void omitKeyCounts();
  // Every /sync request so far (answered or held), and the most that were
  // open at one time.
  std::vector<RecordedRequest> syncRequests() const;
  int mostSyncsAtOnce() const;
  std::string botUserId() const { return "@" + account_.user + ":localhost"; }

  std::vector<DeliveredEvent> events() const;
  bool waitForEvents(size_t count, std::chrono::milliseconds timeout) const;
  int sendAttempts() const;  // every PUT to a send address, answered or not
  std::vector<RecordedRequest> loginRequests() const;
  std::vector<RecordedRequest> whoamiRequests() const;
  // The "device_id" of each login body, "" where it had none.
  std::vector<std::string> loginDeviceIds() const;

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  int connectionCount() const { return server_.connectionCount(); }
  void stopListening() { server_.stopListening(); }
  void resumeListening() { server_.resumeListening(); }

 private:
  void handle(const RecordedRequest& request, ResponseWriter& writer);
  void handleLogin(const RecordedRequest& request, ResponseWriter& writer);
  void handleWhoami(const RecordedRequest& request, ResponseWriter& writer);
  void handleSync(const RecordedRequest& request, ResponseWriter& writer);
  // The keys endpoints and sendToDevice, `path` after the version's prefix.
  void handleKeys(const RecordedRequest& request, std::string_view path, ResponseWriter& writer);
  void handleRoomState(const RecordedRequest& request, std::string_view type,
                       ResponseWriter& writer);
  // Each with `mutex_` held.
  nlohmann::json keysQueryAnswer(const nlohmann::json& query) const;
  nlohmann::json keysClaimAnswer(const nlohmann::json& claim);
  nlohmann::json syncAnswer(int batch, const std::string& deviceId);
  nlohmann::json oneTimeKeyCounts(const std::string& deviceId) const;
  bool syncNewsPending() const { return !timelineToAnnounce_.empty() || !changedUsers_.empty(); }
  // The 401 answer for a request whose token is missing or not live;
  // nullopt when it is live, with the token's device in `deviceId`.
  std::optional<ScriptedAnswer> refusedToken(const RecordedRequest& request,
                                             std::string& deviceId) const;
  std::string reflected(nlohmann::ordered_json answer, const RecordedRequest& request) const;
  void handleSend(const RecordedRequest& request, std::string roomId, std::string type,
                  std::string txnId, ResponseWriter& writer);
  void handleMedia(const RecordedRequest& request, std::string_view version, std::string_view path,
                   ResponseWriter& writer);

  const HomeserverAccount account_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string tokenOf(int generation) const;
  void expireLocked(bool softLogout);

  std::string password_;
  std::optional<ScriptedAnswer> loginOverride_;
  std::deque<ScriptedAnswer> loginScript_;
  std::deque<ScriptedAnswer> sendScript_;
  int tokenGeneration_ = 0;
  bool softLogout_ = false;
  int sendsBeforeExpiry_ = 0;  // 0: no expiry scheduled
  bool softLogoutScheduled_ = false;
  std::vector<DeliveredEvent> events_;
  std::vector<RecordedRequest> logins_;
  std::vector<RecordedRequest> whoamis_;
  int sendAttempts_ = 0;
  bool onlyV3_ = false;
  bool reflectHeaders_ = false;
  std::chrono::milliseconds sendAnswerDelay_{};
  std::map<std::string, std::string> deviceOfToken_;
  std::optional<std::uint64_t> uploadLimit_ = 50 * 1024 * 1024;
  bool mediaOnlyR0_ = false;
  std::deque<ScriptedAnswer> uploadScript_;
  std::vector<UploadedMedia> uploads_;
  int mediaConfigRequests_ = 0;
  bool holdMediaEvents_ = false;
  int heldMediaEvents_ = 0;
  int devicesMade_ = 0;
  int syncs_ = 0;
  // A device's published keys: its identity and the keys others may claim.
  struct PublishedDevice {
    nlohmann::json deviceKeys;
    std::map<std::string, nlohmann::json> oneTimeKeys;   // "algorithm:id" -> key
    std::map<std::string, nlohmann::json> fallbackKeys;  // the same
    bool fallbackUsed = false;
  };
  std::map<std::string, std::map<std::string, PublishedDevice>> devices_;  // user -> device
  bool roomEncrypted_ = false;
  std::vector<nlohmann::json> timelineToAnnounce_;  // for the next /sync answer
  std::vector<std::string> changedUsers_;
  int newsBatch_ = 0;   // the /sync answer that carried the last news
  int takenBatch_ = 0;  // the newest batch a /sync request came since
  std::vector<std::string> members_;
  std::vector<KeysUpload> keysUploads_;
  bool omitKeyCounts_ = false;
  std::chrono::milliseconds keysUploadDelay_{};
  std::vector<ToDeviceSend> toDeviceSends_;
  std::vector<RecordedRequest> syncRequests_;
  std::chrono::milliseconds longPollLimit_ = std::chrono::seconds(30);
  int openSyncs_ = 0;
  int mostOpenSyncs_ = 0;
  // Last, so that its threads stop before the state they use goes away.
  FakeHttpServer server_;
};

// Points this process's Matrix settings and token at `homeserver`, as the
// settings file and the login would, for tests that forward in this process;
// clearMatrixSettings() empties them again.
void pointMatrixSettingsAt(const FakeHomeserver& homeserver);
void clearMatrixSettings();
