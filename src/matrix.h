// The Matrix half of the relay: the settings file, the password login (or,
// for an intake with a cursor, the session kept in matrixSession.json) and
// the forwarding of one direct message into the room, each echoed on the
// console. Main flow only. `matrixConfig` is written once during start-up and
// only read afterwards; `matrixToken` is written by the start-up login and
// again by each login that replaces a dead token, always on the main flow.
// What else the run learns about its session lives in one `MatrixSession`
// that main owns and lends to the login and to every send.
// docs/matrix.md explains the session file, the hold and the v3 fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrixAttachmentCipher.h"
#include "platform/backoff.h"
#include "platform/httpClient.h"

struct MatrixConfig {
  std::string RoomId;      // "room_id"
  std::string User;        // "user"
  std::string Password;    // "password"; a secret
  std::string Server;      // "server": scheme, host and optional port, no trailing "/"
  std::string DeviceId{};  // "device_id": optional; when set, every login reuses this device
};

struct MatrixToken {
  std::string AccessToken;  // "access_token"; a secret
  std::string Server;       // "server"
  std::string UserId;       // "user_id"
  std::string DeviceId;     // "device_id"
};

extern MatrixConfig matrixConfig;
extern MatrixToken matrixToken;

// After a refused or unanswered login, or one whose new token was refused at
// once, no other login is tried for `pause`: homeservers rate-limit logins.
// The start-up login does not count.
struct LoginPacing {
  using Clock = std::chrono::steady_clock;
  Clock::duration pause = std::chrono::minutes(1);  // shortened by the tests
  std::optional<Clock::time_point> lastFailure;

  bool allowsLoginAt(Clock::time_point now) const {
    return !lastFailure || now - *lastFailure >= pause;
  }
};

inline constexpr const char* kMatrixSessionFileName = "matrixSession.json";

// The access token as the main flow last set it, for the threads beside it.
std::string sharedAccessToken();

// An event's content made ready for an end-to-end encrypted room, or why it
// could not be: `failure` is log-ready, and `refused` says that the relay
// cannot encrypt at all as it is set up (held, never sent in plain text).
struct EncryptedContent {
  std::string content;  // the m.room.encrypted content, JSON
  std::string failure;
  bool refused = false;
};

// The room's end-to-end encryption as the sends see it (roomEncryption.h).
// Called on the main flow.
class RoomEventEncrypter {
 public:
  virtual ~RoomEventEncrypter() = default;
  // Whether the room is encrypted; it may have turned encryption on since
  // the last call.
  virtual bool roomIsEncrypted() = 0;
  // The m.room.encrypted content for an event of `type` with `content`.
  virtual EncryptedContent encrypt(std::string_view type, std::string_view content) = 0;
};

// The relay's one Matrix session as it goes: what the logins and the sends
// learn and need besides the settings and the token. Created by main before
// the login, lent by reference to the login and to each listening stage, and
// used on the main flow only. The access token is not in here: it stays
// `matrixToken`, which the login fills and every forward reads, so that
// there is one place that holds it.
struct MatrixSession {
  // Set once at start, by the login step: whether the intake keeps a
  // cursor. Then the session is kept across restarts in matrixSession.json,
  // and a forward the room or the account refuses is held rather than given
  // up (its log line says what to do). The user stream leaves it false.
  bool intakeHasCursor = false;
  LoginPacing loginPacing;
  // The client API version in every request path: "r0", or "v3" from the
  // moment the homeserver turned out to serve no r0.
  std::string apiVersion = "r0";
  // The media repository's version in upload paths: "v3", or "r0" from the
  // moment the homeserver turned out to serve no v3 media API.
  std::string mediaVersion = "v3";
  // The homeserver's upload limit once it has answered (nullopt inside: it
  // names none).
  std::optional<std::optional<std::uint64_t>> uploadLimit;
  // Whether the room is end-to-end encrypted (it has m.room.encryption
  // state): then every event goes out as m.room.encrypted and every file is
  // uploaded encrypted. Set at start and when the room turns encryption on;
  // never cleared, as a room cannot turn it off.
  bool roomEncrypted = false;
  // The room's encryption, lent by main for the run; none in the tests of
  // the plain sends.
  RoomEventEncrypter* encrypter = nullptr;
};

// Reads matrixConfig.json from the working directory into `matrixConfig`.
void readMatrixConfig();

// Logs in with `matrixConfig` and keeps the answer in `matrixToken`. A login
// that gets no answer at all (a redirect away from the homeserver included)
// is logged and ends the process with status 1. An access token that is not
// 1 to 4,096 visible ASCII characters is logged and not kept. When the
// `session`'s intake has a cursor, a login that gives a token saves it.
void loginMatrix(MatrixSession& session);

// The start of an intake with a cursor: marks the `session` as one, and
// when matrixSession.json holds a session for the configured server and user
// asks the homeserver whether its token still works (GET account/whoami).
// Accepted: that session goes on, with no login, so the transaction IDs keep
// their scope and no token is added. Refused: logs in with the saved device.
// No usable file: logs in as loginMatrix() does. Unanswered: as a login.
void resumeMatrixSession(MatrixSession& session);

// How a forward ended, for an intake that must know whether to move on.
enum class ForwardResult {
  kDelivered,       // a 2xx answer
  kPassingFailure,  // no answer, or 429 or 5xx after the retries: worth sending again soon
  kHeld,            // the room or the account is at fault (401 after a failed re-login,
                    // 403, 404): an intake with a cursor keeps the message and backs off
  kFinalFailure,    // the message itself is refused (400, 413, M_TOO_LARGE, ...)
};

// The polls of an intake with a cursor while its forwards are held: a poll
// that ended held waits the poll interval, doubled after each further held
// poll up to `longest`; the first delivery after a hold is logged. Main flow.
class ForwardHold {
 public:
  ForwardHold(std::chrono::seconds pollInterval, std::chrono::seconds longest);

  // Takes the result of each forward of a poll.
  void note(ForwardResult result);
  // After each poll: the wait a held poll asks for, or nullopt when the poll
  // was not held.
  std::optional<std::chrono::seconds> waitAfterPoll();

 private:
  Backoff waits_;
  bool heldThisPoll_ = false;
  int heldPolls_ = 0;
};

// Posts one forwarded direct message into the room and echoes it. The
// transaction ID is drawn at random unless `txnId` is given (an intake that
// may send the same message again after a restart derives it from the
// message, so the homeserver can recognise the repeat). A forward refused
// because the token died (401 M_UNKNOWN_TOKEN, or M_MISSING_TOKEN while there
// is no token) logs in again, paced by the `session`'s `loginPacing`, and on
// success repeats the same request once with the new token; if that cannot
// be done the result is kHeld. A final answer other than 2xx is logged as not
// delivered (as held, with what to do, when the intake has a cursor). A
// request path the homeserver does not know under r0 is repeated once under
// v3, and the `session` goes on at v3.
ForwardResult matrixSendMsg(MatrixSession& session, std::string_view senderScreenName,
                            std::string_view message, std::string_view createdAt,
                            std::string_view txnId = {});

// Posts one notice of the relay's own (an m.notice, never a forwarded
// message) into the room and echoes it, with the same retries, re-login and
// results as matrixSendMsg(); `txnId` is derived by the caller, so a notice
// sent again after a restart is recognised by the homeserver.
ForwardResult matrixSendNotice(MatrixSession& session, std::string_view text,
                               std::string_view txnId);

// The homeserver's upload limit in bytes (`m.upload.size` of GET
// /_matrix/media/v3/config, r0 where v3 is unknown), asked at the first call
// of the run and kept once answered; nullopt when it names none (or did not
// answer: asked again at the next call).
std::optional<std::uint64_t> matrixUploadLimit(MatrixSession& session);

// An upload's end: the content URI, or how the upload failed (kPassingFailure
// for no answer, 429 or 5xx after the retries; kHeld for the room or account
// at fault as for a forward; kFinalFailure for 413 M_TOO_LARGE and the like).
struct MatrixUpload {
  ForwardResult result = ForwardResult::kPassingFailure;
  std::string contentUri;  // "mxc://server/id", when delivered
  std::string failure;     // for the log, when not delivered
  // How the file was encrypted, when it went up encrypted; its media event
  // needs it.
  std::optional<FileEncryption> file{};
};

// Uploads one file (POST /_matrix/media/v3/upload?filename=..., r0 where v3
// is unknown) with `contentType` and `filename` as given (the caller cleans
// them: mediaNames.h), with the retries and re-login of a forward. `bytes`
// is moved in and sent from there: the file is not copied. When the room
// is encrypted (roomIsEncrypted()), the bytes are encrypted where they are
// and go up as application/octet-stream with no filename: the homeserver
// learns neither the file nor its type or name.
MatrixUpload matrixUploadMedia(MatrixSession& session, std::string bytes,
                               std::string_view contentType, std::string_view filename);

// One m.image, m.video, m.audio or m.file event pointing at an upload.
struct MatrixMediaEvent {
  std::string msgtype;  // mediaMsgtype()
  std::string body;     // the cleaned filename, or the kind
  std::string url;      // the mxc:// URI
  std::string mimetype;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> width;  // sent for m.image and m.video only
  std::optional<std::uint64_t> height;
  // The upload's encryption, when it has one: the event then carries the
  // URI in "file" (an EncryptedFile) instead of "url".
  std::optional<FileEncryption> file{};
};

// Posts the event into the room, as matrixSendMsg() posts a message: the
// same retries, re-login, hold and results, under `txnId` (derived by the
// caller from the message and the attachment's place).
ForwardResult matrixSendMedia(MatrixSession& session, const MatrixMediaEvent& event,
                              std::string_view txnId);

// Whether the room is end-to-end encrypted, as its encrypter last said; a
// room that turned encryption on stays so for the run.
bool roomIsEncrypted(MatrixSession& session);

// One client-server request at the `session`'s version (r0, or v3 where
// the homeserver serves no r0) with a forward's retries and its login for a
// dead token, with the token of the main flow; `path` follows "/_matrix/client/<version>". `sent`,
// when given, gets the request whose answer comes back. Main flow.
HttpResult matrixClientRequest(MatrixSession& session, std::string method, std::string path,
                               std::string body = {}, HttpRequest* sent = nullptr);

// "GET <address>: status 403 M_FORBIDDEN" and the like, for log lines.
std::string matrixAnswerLine(const HttpRequest& request, const HttpResponse& response);

// The pieces below are exposed for the tests.

// The event's JSON content.
std::string mediaEventBody(const MatrixMediaEvent& event);
// `m.upload.size` of a media config answer: nullopt when it is not a
// positive whole number (or the answer no JSON object).
std::optional<std::uint64_t> parseMediaConfig(std::string_view body);
// `content_uri` of an upload answer, when it is an mxc:// URI of a server
// name and a media ID of URL-safe characters.
std::optional<std::string> parseUploadAnswer(std::string_view body);

// The login body: the device is the settings' `DeviceId`, else `knownDevice`
// (the one the last login's answer named), else none.
std::string loginRequestBody(const MatrixConfig& config, std::string_view knownDevice = {});
std::string forwardedEventText(std::string_view senderScreenName, std::string_view message,
                               std::string_view createdAt);
std::string forwardedEventBody(std::string_view eventText);
std::string noticeEventBody(std::string_view noticeText);

// How long to wait after each failed attempt before the next; one attempt
// more than there are waits. A 429 answer's "retry_after_ms", or failing that
// its Retry-After header (seconds or an HTTP date), replaces the wait, up to
// `longestRetryAfter`.
struct RetryWaits {
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::milliseconds longestRetryAfter;
};

// The waits a forwarded message gets: about a minute in all.
const RetryWaits& forwardRetryWaits();

// Sends `request`, repeating it unchanged after a transport failure, a 429 or
// a 5xx answer; logs each failed attempt but the last. Returns the last result.
HttpResult sendWithRetries(const HttpRequest& request, const RetryWaits& retry);

// The wait a 429 answer asks for, capped at `longest`; nullopt when it names
// none. A Retry-After date is counted from `nowUnix` (Unix seconds; the
// clock's when not given).
std::optional<std::chrono::milliseconds> askedWait(
    const HttpResponse& response, std::chrono::milliseconds longest,
    std::optional<std::int64_t> nowUnix = std::nullopt);

// Whether an answer says the request path is unknown to the homeserver (404
// M_UNRECOGNIZED, or 404 or 405 without a Matrix error): at r0, the sign of a
// server that serves only v3.
bool isUnknownEndpoint(const HttpResponse& response);

// matrixSession.json's content for a session, and the session a file's
// content holds (nullopt unless it is an object of the four texts).
struct SavedSession {
  std::string server;
  std::string user;
  std::string deviceId;
  std::string accessToken;
};
std::string sessionFileText(const SavedSession& session);
std::optional<SavedSession> sessionInFile(std::string_view content);

// Whether `token` may be sent in a header: 1 to 4,096 visible ASCII characters.
bool isUsableAccessToken(std::string_view token);
