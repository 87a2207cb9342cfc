#include "matrix.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "color.h"
#include "platform/console.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/randomSource.h"
#include "platform/secretFile.h"
#include "platform/secretMask.h"
#include "platform/settingsFile.h"
#include "platform/stateFile.h"
#include "platform/textFields.h"
#include "platform/unixTime.h"

using namespace std::chrono_literals;

MatrixConfig matrixConfig;
MatrixToken matrixToken;

namespace {

std::mutex sharedTokenMutex;
std::string sharedToken;

// Every change of `matrixToken` goes through here, so that the threads
// beside the main flow see the token it holds.
void setMatrixToken(MatrixToken token) {
  matrixToken = std::move(token);
  std::lock_guard lock(sharedTokenMutex);
  sharedToken = matrixToken.AccessToken;
}

}  // namespace

std::string sharedAccessToken() {
  std::lock_guard lock(sharedTokenMutex);
  return sharedToken;
}

namespace {

std::vector<std::string> jsonHeaders(const std::string& accessToken) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  // The token travels in a header, never in the address: addresses end up in
  // proxy and server logs.
  if (!accessToken.empty()) headers.push_back("Authorization: Bearer " + accessToken);
  return headers;
}

bool isWorthRetrying(const HttpResult& result) {
  if (!result.response) return !result.unsendable;
  long status = result.response->status;
  return status == 429 || (status >= 500 && status <= 599);
}

// The "Retry-After" header's delay: delta seconds, or an HTTP date.
std::optional<std::chrono::milliseconds> retryAfterHeader(const HttpResponse& response,
                                                          std::chrono::milliseconds longest,
                                                          std::int64_t nowUnix) {
  std::int64_t seconds = 0;
  if (std::optional<std::int64_t> delta = headerNumber(response, "retry-after")) {
    seconds = *delta;
  } else {
    std::optional<std::string> value = responseHeader(response, "retry-after");
    std::optional<std::int64_t> date = value ? httpDateUnixSeconds(*value) : std::nullopt;
    if (!date) return std::nullopt;
    // A date already past asks for no wait at all.
    seconds = std::max<std::int64_t>(*date - nowUnix, 0);
  }
  if (seconds >= std::chrono::ceil<std::chrono::seconds>(longest).count()) return longest;
  return std::chrono::seconds(seconds);
}

// The "errcode" of a Matrix error answer, or "" when there is none. Only a
// code that looks like one is kept, so a log line never carries odd bytes.
std::string matrixErrcode(const HttpResponse& response) {
  std::string code = stringMember(parseJsonText(response.body), "errcode");
  bool plain = !code.empty() && code.size() <= 64 &&
               std::all_of(code.begin(), code.end(),
                           [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
  return plain ? code : "";
}

// "PUT <address>: status 401 M_UNKNOWN_TOKEN" and the like, for log lines.
std::string answerLine(const HttpRequest& request, const HttpResponse& response) {
  std::string line = request.method + " " + redactedUrl(request.url) + ": status " +
                     std::to_string(response.status);
  std::string errcode = matrixErrcode(response);
  if (!errcode.empty()) line += " " + errcode;
  if (!response.unfollowedRedirect.empty()) line += ", " + response.unfollowedRedirect;
  return line;
}

std::string failedAttemptLine(const HttpRequest& request, const HttpResult& result,
                              std::chrono::milliseconds wait) {
  std::string line;
  if (result.response) {
    line = request.method + " " + redactedUrl(request.url) + ": status " +
           std::to_string(result.response->status);
  } else {
    line = result.failure;
  }
  return line + "; trying again in " + std::to_string(wait.count()) + " ms";
}

// One client-server request, apart from the version in its path.
struct ClientCall {
  std::string method;
  std::string path;  // after "/_matrix/client/<version>"
  std::string body;
};

HttpRequest requestAt(const ClientCall& call, std::string_view version,
                      const std::string& accessToken) {
  std::string url = matrixConfig.Server + "/_matrix/client/";
  url.append(version).append(call.path);
  return {call.method, std::move(url), jsonHeaders(accessToken), call.body};
}

// Sends `call` at the `session`'s version, with `retry`'s repetitions when
// given. An answer that says r0 does not know the path is repeated once at
// v3; when v3 knows it, the session goes on at v3 and v3's answer comes
// back. `sent` is the request whose answer comes back.
HttpResult sendCall(MatrixSession& session, const ClientCall& call, const std::string& accessToken,
                    const RetryWaits* retry, HttpRequest& sent) {
  auto send = [&](const HttpRequest& request) {
    return retry ? sendWithRetries(request, *retry) : sendRequest(request);
  };
  sent = requestAt(call, session.apiVersion, accessToken);
  HttpResult result = send(sent);
  if (session.apiVersion != "r0" || !result.response || !isUnknownEndpoint(*result.response)) {
    return result;
  }
  HttpRequest atV3 = requestAt(call, "v3", accessToken);
  HttpResult second = send(atV3);
  // When v3 does not know the path either, the first answer stands: the
  // server's address or the path is wrong, not its version.
  if (!second.response || isUnknownEndpoint(*second.response)) return result;
  logLine(answerLine(sent, *result.response) +
          "; the homeserver serves no r0 client API: using v3 from now on");
  session.apiVersion = "v3";
  sent = std::move(atV3);
  return second;
}

}  // namespace

void readMatrixConfig() {
  decodeTextFields(readSettingsFile("matrixConfig.json"), {{"room_id", &matrixConfig.RoomId},
                                                           {"user", &matrixConfig.User},
                                                           {"password", &matrixConfig.Password},
                                                           {"server", &matrixConfig.Server},
                                                           {"device_id", &matrixConfig.DeviceId}});
  addSecret(matrixConfig.Password);
}

std::string loginRequestBody(const MatrixConfig& config, std::string_view knownDevice) {
  std::string_view device = config.DeviceId.empty() ? knownDevice : config.DeviceId;
  if (device.empty()) {
    return requestBody(
        {{"type", "m.login.password"}, {"user", config.User}, {"password", config.Password}});
  }
  return requestBody({{"type", "m.login.password"},
                      {"user", config.User},
                      {"password", config.Password},
                      {"device_id", device},
                      {"initial_device_display_name", "wrenrelay"}});
}

bool isUsableAccessToken(std::string_view token) {
  // Anything else could break the Authorization header it is sent in.
  return !token.empty() && token.size() <= 4096 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool isUnknownEndpoint(const HttpResponse& response) {
  std::string errcode = matrixErrcode(response);
  if (response.status == 404 && errcode == "M_UNRECOGNIZED") return true;
  return (response.status == 404 || response.status == 405) && errcode.empty();
}

std::string sessionFileText(const SavedSession& session) {
  return nlohmann::ordered_json{{"server", session.server},
                                {"user", session.user},
                                {"device_id", session.deviceId},
                                {"access_token", session.accessToken}}
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
         "\n";
}

std::optional<SavedSession> sessionInFile(std::string_view content) {
  auto file = parseJsonText(content);
  if (!file.is_object()) return std::nullopt;
  SavedSession session;
  for (auto [key, field] : {std::pair{"server", &session.server}, std::pair{"user", &session.user},
                            std::pair{"device_id", &session.deviceId},
                            std::pair{"access_token", &session.accessToken}}) {
    auto member = file.find(key);
    if (member == file.end() || !member->is_string()) return std::nullopt;
    *field = member->get<std::string>();
  }
  return session;
}

namespace {

constexpr std::string_view kUnusableToken =
    "the access token in the answer is not 1 to 4,096 visible ASCII characters";

ClientCall loginCall() {
  return {"POST", "/login", loginRequestBody(matrixConfig, matrixToken.DeviceId)};
}

MatrixToken decodedLoginAnswer(const HttpResponse& response) {
  MatrixToken token;
  decodeTextFields(response.body, {{"access_token", &token.AccessToken},
                                   {"server", &token.Server},
                                   {"user_id", &token.UserId},
                                   {"device_id", &token.DeviceId}});
  return token;
}

// A login (or whoami) answered by a redirect that was not followed has
// reached no homeserver: it counts as unanswered.
std::optional<std::string> unansweredFailure(const HttpRequest& request, const HttpResult& result) {
  if (!result.response) return result.failure;
  if (!result.response->unfollowedRedirect.empty()) return answerLine(request, *result.response);
  return std::nullopt;
}

// Logged and carried on: the session in memory is right, and the next login
// writes the file again; only a restart before then logs in afresh.
void saveSession(const MatrixSession& session) {
  if (!session.intakeHasCursor) return;
  SavedSession saved{matrixConfig.Server, matrixConfig.User, matrixToken.DeviceId,
                     matrixToken.AccessToken};
  if (std::optional<std::string> failure =
          replaceStateFile(kMatrixSessionFileName, sessionFileText(saved))) {
    logLine(*failure);
  }
}

// Keeps the answer of a login that gave a usable token, so that the next
// login names the same device.
void keepLoginAnswer(const MatrixSession& session, MatrixToken answer) {
  // An answer that names no device leaves the one known before.
  if (answer.DeviceId.empty()) answer.DeviceId = matrixToken.DeviceId;
  setMatrixToken(std::move(answer));
  saveSession(session);
}

// Logs in again for a forward whose token died. Returns true when a usable
// token replaced the old one; otherwise logs why and starts the pause.
bool logInAgain(MatrixSession& session) {
  HttpRequest request;
  HttpResult result = sendCall(session, loginCall(), "", nullptr, request);
  std::string refusal;
  if (std::optional<std::string> failure = unansweredFailure(request, result)) {
    refusal = *failure;
  } else {
    MatrixToken answer = decodedLoginAnswer(*result.response);
    if (isUsableAccessToken(answer.AccessToken)) {
      keepLoginAnswer(session, std::move(answer));
      return true;
    }
    refusal = answerLine(request, *result.response);
    if (!answer.AccessToken.empty()) refusal.append(", ").append(kUnusableToken);
  }
  logLine(refusal + "; no new access token, and no other login for a minute");
  session.loginPacing.lastFailure = LoginPacing::Clock::now();
  return false;
}

// A 401 that a new login can cure: the token was revoked or expired (with or
// without "soft_logout"), or there never was one.
bool isDeadToken(const HttpResult& result) {
  if (!result.response || result.response->status != 401) return false;
  std::string errcode = matrixErrcode(*result.response);
  return errcode == "M_UNKNOWN_TOKEN" ||
         (errcode == "M_MISSING_TOKEN" && matrixToken.AccessToken.empty());
}

}  // namespace

void loginMatrix(MatrixSession& session) {
  HttpRequest request;
  HttpResult result = sendCall(session, loginCall(), "", nullptr, request);
  if (std::optional<std::string> failure = unansweredFailure(request, result)) {
    // Without a token nothing can be delivered; a supervisor can restart us.
    exitWith(*failure);
  }
  MatrixToken answer = decodedLoginAnswer(*result.response);
  if (!answer.AccessToken.empty() && !isUsableAccessToken(answer.AccessToken)) {
    logLine(request.method + " " + redactedUrl(request.url) + ": " + std::string(kUnusableToken) +
            "; going on without one");
    answer.AccessToken.clear();
  }
  if (answer.AccessToken.empty()) {
    // A refused login keeps the device known before for the next one.
    answer.DeviceId = matrixToken.DeviceId;
    setMatrixToken(std::move(answer));
    return;
  }
  keepLoginAnswer(session, std::move(answer));
}

namespace {

// The saved session when it belongs to the configured server, user and
// device; a file that cannot be used is logged and then replaced by the login.
std::optional<SavedSession> savedSessionForSettings() {
  StateFileRead file = readStateFile(kMatrixSessionFileName);
  if (!file.exists) return std::nullopt;
  std::optional<SavedSession> session;
  if (file.failure.empty()) session = sessionInFile(file.content);
  if (!session || !isUsableAccessToken(session->accessToken)) {
    std::string problem = file.failure.empty()
                              ? std::string(kMatrixSessionFileName) + ": not a saved session"
                              : file.failure;
    logLine(problem + "; logging in afresh");
    return std::nullopt;
  }
  bool sameDevice = matrixConfig.DeviceId.empty() || matrixConfig.DeviceId == session->deviceId;
  if (session->server != matrixConfig.Server || session->user != matrixConfig.User || !sameDevice) {
    return std::nullopt;
  }
  return session;
}

enum class WhoamiAnswer { kAccepted, kRefused, kOther };

WhoamiAnswer askWhoami() {
  // v3 first, where whoami also names the device; r0 on a server without v3.
  // Sent once, as the login it stands for.
  HttpRequest request = requestAt({"GET", "/account/whoami", ""}, "v3", matrixToken.AccessToken);
  HttpResult result = sendRequest(request);
  if (result.response && isUnknownEndpoint(*result.response)) {
    request = requestAt({"GET", "/account/whoami", ""}, "r0", matrixToken.AccessToken);
    result = sendRequest(request);
  }
  if (std::optional<std::string> failure = unansweredFailure(request, result)) {
    exitWith(*failure);
  }
  long status = result.response->status;
  if (status >= 200 && status <= 299) {
    std::string deviceId;
    decodeTextFields(result.response->body,
                     {{"device_id", &deviceId}, {"user_id", &matrixToken.UserId}});
    if (matrixToken.DeviceId.empty()) matrixToken.DeviceId = deviceId;
    return WhoamiAnswer::kAccepted;
  }
  if (status == 401 || status == 403) {
    logLine(answerLine(request, *result.response) +
            "; the saved session has ended, logging in with its device");
    return WhoamiAnswer::kRefused;
  }
  // Overloaded or odd: the token may well be good, and a login would add
  // one. A forward refused for a dead token logs in then.
  logLine(answerLine(request, *result.response) + "; going on with the saved session");
  return WhoamiAnswer::kOther;
}

}  // namespace

void resumeMatrixSession(MatrixSession& session) {
  session.intakeHasCursor = true;
  std::optional<SavedSession> saved = savedSessionForSettings();
  if (saved) {
    setMatrixToken({saved->accessToken, "", "", saved->deviceId});
    if (askWhoami() != WhoamiAnswer::kRefused) return;
    // The login names the saved device.
    setMatrixToken({"", "", "", saved->deviceId});
  } else {
    setMatrixToken({});
  }
  loginMatrix(session);
}

std::string forwardedEventText(std::string_view senderScreenName, std::string_view message,
                               std::string_view createdAt) {
  std::string text = "[NEW DM] - at ";
  text.append(createdAt).append("\n@").append(senderScreenName).append(": ").append(message);
  return text;
}

std::string forwardedEventBody(std::string_view eventText) {
  return requestBody({{"body", eventText}, {"msgtype", "m.text"}});
}

const RetryWaits& forwardRetryWaits() {
  static const RetryWaits waits{{1s, 2s, 4s, 8s, 16s, 30s}, 30s};
  return waits;
}

std::optional<std::chrono::milliseconds> askedWait(const HttpResponse& response,
                                                   std::chrono::milliseconds longest,
                                                   std::optional<std::int64_t> nowUnix) {
  // The body's "retry_after_ms" wins over the header when both are given.
  auto answer = parseJsonText(response.body);
  auto member = answer.is_object() ? answer.find("retry_after_ms") : answer.end();
  if (answer.is_object() && member != answer.end() && member->is_number() &&
      member->get<double>() >= 0) {
    // Compared as a double first: the value may not fit any integer type.
    double asked = member->get<double>();
    if (asked >= static_cast<double>(longest.count())) return longest;
    return std::chrono::milliseconds(static_cast<long long>(asked));
  }
  return retryAfterHeader(response, longest, nowUnix.value_or(unixNow()));
}

HttpResult sendWithRetries(const HttpRequest& request, const RetryWaits& retry) {
  HttpResult result = sendRequest(request);
  for (std::chrono::milliseconds wait : retry.waits) {
    if (!isWorthRetrying(result)) break;
    if (result.response && result.response->status == 429) {
      wait = askedWait(*result.response, retry.longestRetryAfter).value_or(wait);
    }
    logLine(failedAttemptLine(request, result, wait));
    // A plain timed wait: SIGINT and SIGTERM still end the process at once
    // while a message is being forwarded.
    std::this_thread::sleep_for(wait);
    result = sendRequest(request);
  }
  return result;
}

ForwardHold::ForwardHold(std::chrono::seconds pollInterval, std::chrono::seconds longest)
    : waits_(pollInterval, longest) {}

void ForwardHold::note(ForwardResult result) {
  if (result == ForwardResult::kHeld) heldThisPoll_ = true;
  if (result != ForwardResult::kDelivered || heldPolls_ == 0) return;
  logLine("the homeserver accepts forwards again, after " + std::to_string(heldPolls_) +
          (heldPolls_ == 1 ? " held poll" : " held polls"));
  heldPolls_ = 0;
  waits_.reset();
}

std::optional<std::chrono::seconds> ForwardHold::waitAfterPoll() {
  if (!heldThisPoll_) return std::nullopt;
  heldThisPoll_ = false;
  ++heldPolls_;
  return waits_.next();
}

namespace {

// For `result`, whose token has died: logs in again, unless a login failed
// less than the pause ago; true when a new token is in hand. Logs why.
bool loggedInAgainAfter(MatrixSession& session, const HttpRequest& sent, const HttpResult& result) {
  std::string line = answerLine(sent, *result.response);
  if (!session.loginPacing.allowsLoginAt(LoginPacing::Clock::now())) {
    logLine(line + "; not logging in again within a minute of a failed login");
    return false;
  }
  logLine(line + "; logging in again");
  return logInAgain(session);
}

// A login whose token is refused at once is as good as a refused one:
// logging in at every request would only hammer the homeserver.
void pauseLoginsIfRefusedAgain(MatrixSession& session, const HttpRequest& sent,
                               const HttpResult& repeated) {
  if (!isDeadToken(repeated)) return;
  logLine(answerLine(sent, *repeated.response) +
          "; the new access token was refused too, and no other login for a minute");
  session.loginPacing.lastFailure = LoginPacing::Clock::now();
}

// When the token has died, logs in again (unless a login failed less than
// the pause ago) and repeats the call once with the new token.
HttpResult repeatedWithNewToken(MatrixSession& session, const ClientCall& call, HttpRequest& sent,
                                HttpResult result) {
  if (!isDeadToken(result) || !loggedInAgainAfter(session, sent, result)) return result;
  HttpResult repeated =
      sendCall(session, call, matrixToken.AccessToken, &forwardRetryWaits(), sent);
  pauseLoginsIfRefusedAgain(session, sent, repeated);
  return repeated;
}

// What the owner can do about an answer that holds the messages.
std::string_view holdAdvice(long status) {
  if (status == 401) return "check user and password in matrixConfig.json";
  if (status == 403) return "check that the bot's user has joined the room";
  return "check room_id (the room's ID, !...:server)";
}

ForwardResult resultOfAnswer(const HttpResult& result) {
  long status = result.response->status;
  if (status >= 200 && status <= 299) return ForwardResult::kDelivered;
  if (isWorthRetrying(result)) return ForwardResult::kPassingFailure;
  std::string errcode = matrixErrcode(*result.response);
  bool aboutTheMessage =
      errcode == "M_TOO_LARGE" || errcode == "M_BAD_JSON" || errcode == "M_NOT_JSON";
  if (!aboutTheMessage && (status == 401 || status == 403 || status == 404)) {
    return ForwardResult::kHeld;
  }
  return ForwardResult::kFinalFailure;
}

}  // namespace

HttpResult matrixClientRequest(MatrixSession& session, std::string method, std::string path,
                               std::string body, HttpRequest* sent) {
  ClientCall call{std::move(method), std::move(path), std::move(body)};
  HttpRequest request;
  HttpResult result =
      sendCall(session, call, matrixToken.AccessToken, &forwardRetryWaits(), request);
  result = repeatedWithNewToken(session, call, request, std::move(result));
  if (sent) *sent = std::move(request);
  return result;
}

std::string matrixAnswerLine(const HttpRequest& request, const HttpResponse& response) {
  return answerLine(request, response);
}

bool roomIsEncrypted(MatrixSession& session) {
  if (!session.roomEncrypted && session.encrypter && session.encrypter->roomIsEncrypted()) {
    session.roomEncrypted = true;
  }
  return session.roomEncrypted;
}

namespace {

// What an event of an encrypted room goes out as; a relay set up without its
// encryption posts nothing there in plain text.
EncryptedContent encryptedForRoom(MatrixSession& session, std::string_view content) {
  if (!session.encrypter) {
    return {{}, "the room is end-to-end encrypted, and this relay cannot encrypt", true};
  }
  return session.encrypter->encrypt("m.room.message", content);
}

// Sends one m.room.message event of `body` under `txnId` (drawn at random
// when empty), logging in again for a dead token; `echo` prints what went.
ForwardResult sendRoomMessage(MatrixSession& session, const std::string& body,
                              std::string_view givenTxnId, const std::function<void()>& echo) {
  std::string txnId = givenTxnId.empty() ? std::to_string(randomUint63()) : std::string(givenTxnId);
  Color::Green(txnId);
  std::string eventType = "m.room.message";
  std::string content = body;
  if (roomIsEncrypted(session)) {
    EncryptedContent encrypted = encryptedForRoom(session, body);
    if (!encrypted.failure.empty()) {
      bool held = encrypted.refused && session.intakeHasCursor;
      logLine(encrypted.failure + (held ? "; the message is held and sent again at the next poll"
                                        : "; the message was not delivered"));
      return encrypted.refused ? ForwardResult::kHeld : ForwardResult::kPassingFailure;
    }
    eventType = "m.room.encrypted";
    // The plain content may hold a file's key.
    wipeSecret(content);
    content = std::move(encrypted.content);
  }
  ClientCall call{"PUT",
                  "/rooms/" + pathSegment(matrixConfig.RoomId) + "/send/" + eventType + "/" +
                      pathSegment(txnId),
                  std::move(content)};
  // The same transaction ID on every attempt: the homeserver keeps one event.
  HttpRequest sent;
  HttpResult result = sendCall(session, call, matrixToken.AccessToken, &forwardRetryWaits(), sent);
  result = repeatedWithNewToken(session, call, sent, std::move(result));
  if (!result.response) {
    logLine(result.failure + "; the message was not delivered");
    return ForwardResult::kPassingFailure;
  }
  // A server that reflects the request must not put the token on the console.
  std::string authorization =
      matrixToken.AccessToken.empty() ? "" : "Bearer " + matrixToken.AccessToken;
  writeLine(consoleSafe(
      withSecretsMasked(result.response->body, {authorization, matrixToken.AccessToken})));
  echo();
  ForwardResult forward = resultOfAnswer(result);
  if (forward == ForwardResult::kDelivered) return forward;
  std::string line = answerLine(sent, *result.response);
  if (forward == ForwardResult::kHeld && session.intakeHasCursor) {
    logLine(line + "; the message is held and sent again at the next poll: " +
            std::string(holdAdvice(result.response->status)));
  } else {
    logLine(line + "; the message was not delivered");
  }
  return forward;
}

}  // namespace

ForwardResult matrixSendMsg(MatrixSession& session, std::string_view senderScreenName,
                            std::string_view message, std::string_view createdAt,
                            std::string_view givenTxnId) {
  return sendRoomMessage(
      session, forwardedEventBody(forwardedEventText(senderScreenName, message, createdAt)),
      givenTxnId, [&] {
        writeLine(consoleSafe(createdAt));
        writeOut("received DM sent to Matrix: ");
        Color::Green(consoleSafe(message));
      });
}

std::string noticeEventBody(std::string_view noticeText) {
  return requestBody({{"body", noticeText}, {"msgtype", "m.notice"}});
}

ForwardResult matrixSendNotice(MatrixSession& session, std::string_view text,
                               std::string_view txnId) {
  return sendRoomMessage(session, noticeEventBody(text), txnId, [&] {
    writeOut("notice sent to Matrix: ");
    Color::Green(consoleSafe(text));
  });
}

std::optional<std::uint64_t> parseMediaConfig(std::string_view body) {
  auto answer = parseJsonText(body);
  if (!answer.is_object()) return std::nullopt;
  auto size = answer.find("m.upload.size");
  if (size == answer.end() || !size->is_number_unsigned()) return std::nullopt;
  std::uint64_t bytes = size->get<std::uint64_t>();
  if (bytes == 0) return std::nullopt;
  return bytes;
}

std::optional<std::string> parseUploadAnswer(std::string_view body) {
  std::string uri = stringMember(parseJsonText(body), "content_uri");
  constexpr std::string_view kScheme = "mxc://";
  if (uri.size() > 1024 || !uri.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = std::string_view(uri).substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  std::string_view server = rest.substr(0, slash);
  std::string_view mediaId = rest.substr(slash + 1);
  auto serverChar = [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  };
  auto idChar = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; };
  if (mediaId.empty() || !std::all_of(server.begin(), server.end(), serverChar) ||
      !std::all_of(mediaId.begin(), mediaId.end(), idChar)) {
    return std::nullopt;
  }
  return uri;
}

std::string mediaEventBody(const MatrixMediaEvent& event) {
  nlohmann::ordered_json info{{"mimetype", event.mimetype}, {"size", event.size}};
  bool sized = event.msgtype == "m.image" || event.msgtype == "m.video";
  if (sized && event.width && event.height) {
    info["w"] = *event.width;
    info["h"] = *event.height;
  }
  nlohmann::ordered_json content{{"body", event.body}, {"msgtype", event.msgtype}};
  if (event.file) {
    content["file"] = encryptedFileJson(*event.file, event.url);
  } else {
    content["url"] = event.url;
  }
  content["info"] = std::move(info);
  std::string body = content.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  if (event.file) wipeFileKey(content["file"]);
  return body;
}

namespace {

std::string mediaAddress(std::string_view version, std::string_view path) {
  std::string url = matrixConfig.Server + "/_matrix/media/";
  url.append(version).append(path);
  return url;
}

void setAuthorization(HttpRequest& request) {
  std::erase_if(request.headers,
                [](const std::string& header) { return header.starts_with("Authorization:"); });
  if (!matrixToken.AccessToken.empty()) {
    request.headers.push_back("Authorization: Bearer " + matrixToken.AccessToken);
  }
}

// Sends a media repository request at the version in use, with a forward's
// retries; a v3 path the homeserver does not know is asked once at r0, and
// when r0 knows it the rest of the run uses r0. A dead token logs in again
// as for a forward, and the request goes once more with the new token.
HttpResult sendMediaRequest(MatrixSession& session, HttpRequest& request, std::string_view path) {
  request.url = mediaAddress(session.mediaVersion, path);
  setAuthorization(request);
  HttpResult result = sendWithRetries(request, forwardRetryWaits());
  if (session.mediaVersion == "v3" && result.response && isUnknownEndpoint(*result.response)) {
    std::string atV3 = request.url;
    request.url = mediaAddress("r0", path);
    HttpResult second = sendWithRetries(request, forwardRetryWaits());
    if (!second.response || isUnknownEndpoint(*second.response)) {
      request.url = std::move(atV3);
      return result;
    }
    HttpRequest shown{request.method, atV3, {}, {}};
    logLine(answerLine(shown, *result.response) +
            "; the homeserver serves no v3 media API: using r0 from now on");
    session.mediaVersion = "r0";
    result = std::move(second);
  }
  if (!isDeadToken(result) || !loggedInAgainAfter(session, request, result)) return result;
  setAuthorization(request);
  HttpResult repeated = sendWithRetries(request, forwardRetryWaits());
  pauseLoginsIfRefusedAgain(session, request, repeated);
  return repeated;
}

}  // namespace

std::optional<std::uint64_t> matrixUploadLimit(MatrixSession& session) {
  if (session.uploadLimit) return *session.uploadLimit;
  HttpRequest request{"GET", {}, {}, {}};
  HttpResult result = sendMediaRequest(session, request, "/config");
  if (!result.response) {
    logLine(result.failure + "; the upload limit is not known yet");
    return std::nullopt;
  }
  long status = result.response->status;
  std::optional<std::uint64_t> limit;
  if (status >= 200 && status <= 299) {
    limit = parseMediaConfig(result.response->body);
  } else {
    // Logged and carried on: without a stated limit the upload's own answer
    // says whether a file is too large.
    logLine(answerLine(request, *result.response) + "; going on without an upload limit");
  }
  session.uploadLimit = limit;
  return limit;
}

MatrixUpload matrixUploadMedia(MatrixSession& session, std::string bytes,
                               std::string_view contentType, std::string_view filename) {
  std::optional<FileEncryption> file;
  if (roomIsEncrypted(session)) {
    file = encryptFileInPlace(bytes);
    // Without its key and counter the file cannot go: its bytes are no
    // longer the file, and the next poll fetches it again.
    if (!file) return {ForwardResult::kPassingFailure, {}, "the file could not be encrypted"};
    contentType = "application/octet-stream";
    filename = {};
  }
  HttpRequest request{"POST", {}, {"Content-Type: " + std::string(contentType)}, std::move(bytes)};
  std::string path = "/upload";
  if (!filename.empty()) path += "?filename=" + queryComponent(filename);
  HttpResult result = sendMediaRequest(session, request, path);
  if (!result.response) {
    return {ForwardResult::kPassingFailure, {}, result.failure + "; the file was not uploaded"};
  }
  ForwardResult forward = resultOfAnswer(result);
  if (forward == ForwardResult::kDelivered) {
    if (std::optional<std::string> uri = parseUploadAnswer(result.response->body)) {
      return {forward, std::move(*uri), {}, std::move(file)};
    }
    return {ForwardResult::kFinalFailure,
            {},
            answerLine(request, *result.response) + ": the answer names no mxc:// content URI"};
  }
  return {forward, {}, answerLine(request, *result.response) + "; the file was not uploaded"};
}

ForwardResult matrixSendMedia(MatrixSession& session, const MatrixMediaEvent& event,
                              std::string_view txnId) {
  std::string body = mediaEventBody(event);
  ForwardResult result = sendRoomMessage(session, body, txnId, [&] {
    writeOut("received DM file sent to Matrix: ");
    Color::Green(consoleSafe(event.msgtype + " " + event.body));
  });
  // The body of an encrypted file's event holds its key.
  wipeSecret(body);
  return result;
}
