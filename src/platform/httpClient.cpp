#include "platform/httpClient.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "platform/curlHandles.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers larger than this are refused rather than held in memory; no answer
// the relay reads comes near it.
constexpr size_t kMaxWholeBody = 16 * 1024 * 1024;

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
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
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

// Keeps the header fields of the last answer only: a redirect or an interim
// answer starts a new status line, and its fields are dropped.
size_t collectHeader(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  std::string_view value = line.substr(colon + 1);
  size_t first = value.find_first_not_of(" \t");
  size_t last = value.find_last_not_of(" \t\r\n");
  value =
      first == std::string_view::npos ? std::string_view() : value.substr(first, last - first + 1);
  headers->emplace_back(std::move(name), std::string(value));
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

}  // namespace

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

std::optional<std::string> urlProblem(std::string_view url) {
  std::string problem;
  if (parseSendableUrl(url, &problem)) return std::nullopt;
  return problem;
}

HttpResult sendRequest(const HttpRequest& request, std::chrono::seconds progressLimit) {
  std::string problem;
  UrlHandle url = parseSendableUrl(request.url, &problem);
  if (!url) return {std::nullopt, describe(request, problem), true};

  SharedClient& client = sharedClient();
  std::lock_guard hold(client.lock);
  CURL* easy = client.easy.get();
  // Reset keeps the handle's connection cache and TLS sessions.
  curl_easy_reset(easy);
  char errorBuffer[CURL_ERROR_SIZE];
  HeaderList headers = applyRequest(easy, url.get(), request, errorBuffer);

  HttpResponse response;
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendWholeBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response.headers);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(progressLimit.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(progressLimit.count()));

  CURLcode code = curl_easy_perform(easy);
  if (code == CURLE_WRITE_ERROR) {
    return {std::nullopt, describe(request, "answer larger than 16 MiB")};
  }
  if (code != CURLE_OK) return {std::nullopt, describe(request, code, errorBuffer)};
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  return {std::move(response), {}};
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

bool isFinalRejection(long status) {
  return status >= 200 && status != 200 && !(status >= 300 && status < 400);
}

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

}  // namespace

StreamOutcome StreamTransfer::run(const HttpRequest& request, const ChunkReader& reader,
                                  std::chrono::milliseconds stallLimit) {
  if (interrupted_) return {StreamEnd::kInterrupted, 0, {}};
  std::string problem;
  UrlHandle url = parseSendableUrl(request.url, &problem);
  if (!url) return {StreamEnd::kTransportFailure, 0, describe(request, problem)};

  CURLM* multi = handles_->multi.get();
  CURL* easy = handles_->easy.get();
  curl_easy_reset(easy);
  char errorBuffer[CURL_ERROR_SIZE];
  HeaderList headers = applyRequest(easy, url.get(), request, errorBuffer);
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
    if (interrupted_) {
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
  return {StreamEnd::kTransportFailure, 0, describe(request, result, errorBuffer)};
}
