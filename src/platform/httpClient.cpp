#include "platform/httpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/asciiText.h"
#include "platform/console.h"
#include "platform/curlHandles.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers larger than this are refused rather than held in memory; no answer
// the relay reads comes near it.
constexpr size_t kMaxWholeBody = 16 * 1024 * 1024;

constexpr int kMostRedirectsInARow = 5;

void initCurlOnce() {
  static const bool initialised = [] {
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  (void)initialised;
}

EasyHandle newEasyHandle() {
  initCurlOnce();
  return EasyHandle(curl_easy_init());
}

std::string describe(const HttpRequest& request, std::string_view problem) {
  std::string text = request.method;
  text.append(" ").append(redactedUrl(request.url)).append(": ").append(problem);
  return text;
}

std::string describe(const HttpRequest& request, CURLcode code, const char* errorBuffer) {
  return describe(request, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code));
}

// Applies the client's default settings and `request` to `easy`. `url` and
// the returned list must outlive the transfer.
HeaderList applyRequest(CURL* easy, CURLU* url, const HttpRequest& request, char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_CURLU, url);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, not by libcurl, which has no same-origin rule.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  errorBuffer[0] = '\0';

  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }

  curl_slist* list = nullptr;
  for (const std::string& header : request.headers) {
    list = curl_slist_append(list, header.c_str());
  }
  // The body is small and always wanted: skip the 100-continue round trip.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  return HeaderList(list);
}

size_t appendWholeBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t length = size * count;
  if (body->size() + length > kMaxWholeBody) return 0;
  body->append(data, length);
  return length;
}

struct SharedClient {
  std::mutex lock;
  EasyHandle easy = newEasyHandle();
};

SharedClient& sharedClient() {
  static SharedClient client;
  return client;
}

}  // namespace

namespace {

// Parses `url` once for the whole transfer (libcurl reads the handle and does
// not parse the text again); null with `problem` set when it cannot be sent.
UrlHandle parseSendableUrl(std::string_view url, std::string* problem) {
  initCurlOnce();
  UrlHandle parsed(curl_url());
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0);
  if (code != CURLUE_OK) {
    *problem = curl_url_strerror(code);
    return nullptr;
  }
  char* rawScheme = nullptr;
  curl_url_get(parsed.get(), CURLUPART_SCHEME, &rawScheme, 0);
  CurlText scheme(rawScheme);
  if (scheme == nullptr ||
      (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https")) {
    *problem = "unsupported scheme";
    return nullptr;
  }
  return parsed;
}

std::string urlPart(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return {};
  CurlText text(raw);
  return text.get();
}

// Scheme, host and port (the default one when none is given), as compared
// between a request and the address it is redirected to.
std::string originOf(CURLU* url) {
  return urlPart(url, CURLUPART_SCHEME) + "://" + asciiLower(urlPart(url, CURLUPART_HOST)) + ":" +
         urlPart(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

bool isRedirect(long status) {
  // 303 asks for a GET of another resource, not for this request elsewhere.
  return status == 301 || status == 302 || status == 307 || status == 308;
}

std::string lastHeader(CURL* easy, const char* name) {
  curl_header* header = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return {};
  return header->value;
}

// The header fields of the last answer on `easy` (not those of an interim
// answer), names in lower case.
std::vector<std::pair<std::string, std::string>> answerHeaders(CURL* easy) {
  std::vector<std::pair<std::string, std::string>> headers;
  curl_header* header = nullptr;
  while ((header = curl_easy_nextheader(easy, CURLH_HEADER, -1, header)) != nullptr) {
    headers.emplace_back(asciiLower(header->name), header->value);
  }
  return headers;
}

// Where a redirect answer to a request for `current` points (its Location
// resolved against `current`), or null for any other answer.
UrlHandle redirectTarget(CURL* easy, CURLU* current, long status) {
  if (!isRedirect(status)) return nullptr;
  std::string location = lastHeader(easy, "Location");
  if (location.empty()) return nullptr;
  UrlHandle target(curl_url_dup(current));
  if (!target || curl_url_set(target.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return nullptr;
  }
  return target;
}

// Whether the redirect to `target`, in a chain that started at `origin`, may
// be followed; sets `refusal` when not.
bool isFollowable(CURLU* target, const std::string& origin, int redirectsSoFar,
                  std::string* refusal) {
  if (originOf(target) != origin) {
    *refusal = "redirect to another origin not followed";
    return false;
  }
  if (redirectsSoFar >= kMostRedirectsInARow) {
    *refusal = "more than 5 redirects in a row not followed";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> httpDateUnixSeconds(std::string_view text) {
  // libcurl's date parser also takes forms HTTP does not use; a date is
  // at least as long as "Sun Nov  6 08:49:37 1994" and holds a letter.
  if (text.size() < 24 || text.size() > 64 || std::none_of(text.begin(), text.end(), [](char c) {
        return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
      })) {
    return std::nullopt;
  }
  std::string terminated(text);
  std::time_t when = curl_getdate(terminated.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  return static_cast<std::int64_t>(when);
}

std::string redactedUrl(std::string_view url) {
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return std::string(url);
  size_t authorityStart = schemeEnd + 3;
  size_t authorityEnd = std::min(url.find_first_of("/?#", authorityStart), url.size());
  // The host cannot hold "@", so the last one in the authority ends the user-info.
  size_t at = url.substr(authorityStart, authorityEnd - authorityStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string redacted(url.substr(0, authorityStart));
  redacted.append("***").append(url.substr(authorityStart + at));
  return redacted;
}

std::optional<std::string> responseHeader(const HttpResponse& response,
                                          std::string_view lowerCaseName) {
  for (const auto& [name, value] : response.headers) {
    if (name == lowerCaseName) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> headerNumber(const HttpResponse& response,
                                         std::string_view lowerCaseName) {
  std::optional<std::string> field = responseHeader(response, lowerCaseName);
  if (!field) return std::nullopt;
  std::string_view value = *field;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || value.front() < '0' || value.front() > '9') return std::nullopt;
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (end != value.data() + value.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) return std::numeric_limits<std::int64_t>::max();
  if (error != std::errc()) return std::nullopt;
  return number;
}

std::optional<std::string> urlProblem(std::string_view url) {
  std::string problem;
  if (parseSendableUrl(url, &problem)) return std::nullopt;
  return problem;
}

namespace {

// Besides the unreserved bytes, these may stand as they are inside a segment:
// the sub-delims, ":" and "@".
constexpr std::string_view kKeptAsTheyAre = "!$&'()*+,;=:@";

bool standsAsItIs(char c) {
  bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~';
  return unreserved || kKeptAsTheyAre.find(c) != std::string_view::npos;
}

}  // namespace

std::string queryComponent(std::string_view text) {
  initCurlOnce();
  CurlText escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  return escaped ? std::string(escaped.get()) : std::string();
}

std::string pathSegment(std::string_view text) {
  // "." and ".." would be removed with the segment before them as dot segments.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  // Room IDs and transaction IDs mostly need no escape at all.
  if (std::all_of(text.begin(), text.end(), standsAsItIs)) return std::string(text);
  initCurlOnce();
  int length = static_cast<int>(text.size());
  CurlText escaped(curl_easy_escape(nullptr, text.data(), length));
  if (!escaped) return {};
  // libcurl escapes all but the unreserved bytes; put back those that may
  // stand as they are.
  std::string_view from(escaped.get());
  std::string segment;
  for (size_t i = 0; i < from.size(); ++i) {
    unsigned int byte = 0;
    if (from[i] == '%' && i + 2 < from.size()) {
      std::from_chars(from.data() + i + 1, from.data() + i + 3, byte, 16);
    }
    if (byte != 0 && kKeptAsTheyAre.find(static_cast<char>(byte)) != std::string_view::npos) {
      segment.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      segment.push_back(from[i]);
    }
  }
  return segment;
}

namespace {

// One request and its whole answer on the shared handle, at `url`, within
// `timeLeft`.
CURLcode performOnce(CURL* easy, CURLU* url, const HttpRequest& request, const HttpLimits& limits,
                     std::chrono::milliseconds timeLeft, HttpResponse& response,
                     char* errorBuffer) {
  // Reset keeps the handle's connection cache and TLS sessions.
  curl_easy_reset(easy);
  HeaderList headers = applyRequest(easy, url, request, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendWholeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.progress.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.progress.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = answerHeaders(easy);
  }
  return code;
}

std::string overallLimitProblem(const HttpLimits& limits) {
  return "no complete answer within " + std::to_string(limits.overall.count()) + " ms";
}

}  // namespace

HttpResult sendRequest(const HttpRequest& request, const HttpLimits& limits) {
  std::string problem;
  UrlHandle url = parseSendableUrl(request.url, &problem);
  if (!url) return {std::nullopt, describe(request, problem), true};
  // The origin every redirect is held to; taken at the first one.
  std::string origin;
  const Clock::time_point deadline = Clock::now() + limits.overall;

  SharedClient& client = sharedClient();
  std::lock_guard hold(client.lock);
  CURL* easy = client.easy.get();
  char errorBuffer[CURL_ERROR_SIZE];
  for (int redirects = 0;; ++redirects) {
    auto timeLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (timeLeft <= std::chrono::milliseconds(0)) {
      return {std::nullopt, describe(request, overallLimitProblem(limits))};
    }
    HttpResponse response;
    CURLcode code = performOnce(easy, url.get(), request, limits, timeLeft, response, errorBuffer);
    if (code == CURLE_WRITE_ERROR) {
      return {std::nullopt, describe(request, "answer larger than 16 MiB")};
    }
    // libcurl's own time-out message does not tell the two limits apart.
    if (code == CURLE_OPERATION_TIMEDOUT && deadline - Clock::now() < std::chrono::seconds(1)) {
      return {std::nullopt, describe(request, overallLimitProblem(limits))};
    }
    if (code != CURLE_OK) return {std::nullopt, describe(request, code, errorBuffer)};
    UrlHandle target = redirectTarget(easy, url.get(), response.status);
    if (target && !request.followRedirects) {
      response.unfollowedRedirect = "redirect to " +
                                    logSafe(redactedUrl(urlPart(target.get(), CURLUPART_URL))) +
                                    " not followed";
      return {std::move(response), {}};
    }
    if (target && origin.empty()) origin = originOf(url.get());
    if (!target || !isFollowable(target.get(), origin, redirects, &response.unfollowedRedirect)) {
      return {std::move(response), {}};
    }
    url = std::move(target);
  }
}

struct StreamTransfer::Handles {
  MultiHandle multi;
  EasyHandle easy;
};

StreamTransfer::StreamTransfer()
    : handles_(new Handles{MultiHandle((initCurlOnce(), curl_multi_init())), newEasyHandle()}) {}

StreamTransfer::~StreamTransfer() = default;

void StreamTransfer::interrupt() {
  interrupted_ = true;
  curl_multi_wakeup(handles_->multi.get());
}

namespace {

// What the callbacks of one streamed transfer share with its loop.
struct StreamProgress {
  CURL* easy;
  const StreamTransfer::ChunkReader* reader;
  Clock::time_point lastByte = Clock::now();
  bool notAccepted = false;
  bool readerStopped = false;
};

long responseStatus(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool isTlsFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Redirects included: run() decides whether to follow one once it has ended.
bool isFinalRejection(long status) { return status >= 200 && status != 200; }

size_t onStreamHeader(char* data, size_t size, size_t count, void* user) {
  auto* progress = static_cast<StreamProgress*>(user);
  progress->lastByte = Clock::now();
  size_t length = size * count;
  bool endOfHeaders = length == 2 && data[0] == '\r' && data[1] == '\n';
  // A refused stream is closed at its headers; its body is never wanted.
  if (endOfHeaders && isFinalRejection(responseStatus(progress->easy))) {
    progress->notAccepted = true;
    return 0;
  }
  return length;
}

size_t onStreamBody(char* data, size_t size, size_t count, void* user) {
  auto* progress = static_cast<StreamProgress*>(user);
  size_t length = size * count;
  if (responseStatus(progress->easy) != 200) {
    progress->notAccepted = true;
    return 0;
  }
  bool more = (*progress->reader)(std::string_view(data, length));
  // Time spent inside the reader (handing a record over) is not silence.
  progress->lastByte = Clock::now();
  if (!more) {
    progress->readerStopped = true;
    return 0;
  }
  return length;
}

// One streamed request at `url`; `redirect` receives the address a redirect
// answer points to.
StreamOutcome runStreamOnce(CURLM* multi, CURL* easy, CURLU* url, const HttpRequest& request,
                            const StreamTransfer::ChunkReader& reader,
                            std::chrono::milliseconds stallLimit,
                            const std::atomic<bool>& interruptRequested, UrlHandle* redirect) {
  curl_easy_reset(easy);
  char errorBuffer[CURL_ERROR_SIZE];
  HeaderList headers = applyRequest(easy, url, request, errorBuffer);
  StreamProgress progress{easy, &reader};
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onStreamHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &progress);

  curl_multi_add_handle(multi, easy);
  bool stalled = false;
  bool interrupted = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi, &running);
    if (running == 0) {
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (interruptRequested) {
      interrupted = true;
      break;
    }
    auto silentFor = Clock::now() - progress.lastByte;
    if (silentFor >= stallLimit) {
      stalled = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(stallLimit - silentFor);
    long curlWait = -1;
    curl_multi_timeout(multi, &curlWait);
    long waitMs = static_cast<long>(left.count());
    if (curlWait >= 0) waitMs = std::min(waitMs, curlWait);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }
  long status = responseStatus(easy);
  *redirect = redirectTarget(easy, url, status);
  curl_multi_remove_handle(multi, easy);

  if (interrupted) return {StreamEnd::kInterrupted, status, {}};
  if (progress.readerStopped) return {StreamEnd::kStoppedByReader, status, {}};
  if (progress.notAccepted) return {StreamEnd::kNotAccepted, status, {}};
  if (stalled) {
    if (status == 200) return {StreamEnd::kStalled, status, {}};
    if (isFinalRejection(status)) return {StreamEnd::kNotAccepted, status, {}};
    return {StreamEnd::kTransportFailure, 0, describe(request, "no answer from the server")};
  }
  if (result == CURLE_OK) {
    return {status == 200 ? StreamEnd::kBodyEnded : StreamEnd::kNotAccepted, status, {}};
  }
  if (status == 200) {
    return {StreamEnd::kReadFailed, status, describe(request, result, errorBuffer)};
  }
  return {StreamEnd::kTransportFailure, 0, describe(request, result, errorBuffer),
          isTlsFailure(result)};
}

}  // namespace

StreamOutcome StreamTransfer::run(const HttpRequest& request, const ChunkReader& reader,
                                  std::chrono::milliseconds stallLimit) {
  if (interrupted_) return {StreamEnd::kInterrupted, 0, {}};
  std::string problem;
  UrlHandle url = parseSendableUrl(request.url, &problem);
  if (!url) return {StreamEnd::kTransportFailure, 0, describe(request, problem)};
  const std::string origin = originOf(url.get());

  for (int redirects = 0;; ++redirects) {
    UrlHandle target;
    StreamOutcome outcome = runStreamOnce(handles_->multi.get(), handles_->easy.get(), url.get(),
                                          request, reader, stallLimit, interrupted_, &target);
    std::string refusal;
    if (outcome.end != StreamEnd::kNotAccepted || !target ||
        !isFollowable(target.get(), origin, redirects, &refusal)) {
      return outcome;
    }
    url = std::move(target);
  }
}
