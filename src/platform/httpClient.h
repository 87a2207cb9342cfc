// The process's HTTP client on libcurl: default settings everywhere (system
// trust store, proxies from the usual environment variables, http and https
// only). Redirects are followed only to the same scheme, host and port, at
// most 5 in a row, keeping the method and the body.
//
// sendRequest() goes through the one shared handle, so consecutive requests
// reuse its kept-alive connections and TLS sessions; calls are serialised by a
// lock. A StreamTransfer is a separate handle for one long-lived response read
// chunk by chunk on the thread that runs it; interrupt() may come from any
// thread. Nothing above this layer sees a CURLcode.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HttpRequest {
  std::string method;                // "GET", "POST", "PUT", ...
  std::string url;                   // absolute http or https address
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  // False for a request whose credentials are bound to its address (a signed
  // one): a redirect answer is then final.
  bool followRedirects = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The final answer's header fields, names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Why a redirect answer was taken as final ("redirect to another origin
  // not followed", ...); empty for every other answer.
  std::string unfollowedRedirect;
};

// The value of the first header field `lowerCaseName`, or nullopt.
std::optional<std::string> responseHeader(const HttpResponse& response,
                                          std::string_view lowerCaseName);

// The moment an HTTP date names (RFC 9110 section 5.6.7: IMF-fixdate and the
// two obsolete forms), in Unix seconds; nullopt when `text` is no date.
std::optional<std::int64_t> httpDateUnixSeconds(std::string_view text);

// The value of the first header field `lowerCaseName` as a whole number of
// decimal digits, spaces and tabs around it ignored; a number too large for
// 64 bits counts as the largest. nullopt when the field is absent or holds
// anything else (a sign, a fraction, an HTTP date).
std::optional<std::int64_t> headerNumber(const HttpResponse& response,
                                         std::string_view lowerCaseName);

// An answer, or a transport failure and its description (which never holds a
// header value, so secrets sent in headers stay out of it).
struct HttpResult {
  std::optional<HttpResponse> response;
  std::string failure;
  bool unsendable = false;  // the address could not be formed: nothing was sent
};

// `url` for a log line: user-info ("user:password@") in its authority is
// replaced by "***", the rest kept byte for byte. Works on any text, parsable
// or not, since failures to parse are logged too.
std::string redactedUrl(std::string_view url);

// Checks that `url` can be sent at all (an http or https address that parses).
// Returns the problem, or nullopt.
std::optional<std::string> urlProblem(std::string_view url);

// `text` percent-encoded as one path segment (RFC 3986 section 3.3): every
// byte but the unreserved ones, the sub-delims, ":" and "@" is escaped, so
// the result can neither end the path nor leave its segment ("." and ".."
// are escaped too).
std::string pathSegment(std::string_view text);

// `text` percent-encoded as a query parameter's value: every byte but the
// unreserved ones (RFC 3986 section 2.3) is escaped, "&", "=" and "+" too.
std::string queryComponent(std::string_view text);

// How long a whole-answer request may take before it fails as a transport
// failure: `progress` without sending or receiving a byte, `overall` in all
// (redirects included), so a server that drips its answer cannot hold it.
struct HttpLimits {
  std::chrono::seconds progress{60};
  std::chrono::milliseconds overall{std::chrono::minutes(5)};
};

// Sends `request` and reads the whole answer within `limits`. A redirect that
// is not followed is the answer, its `unfollowedRedirect` saying why; when
// `request.followRedirects` is false that is "redirect to <address> not
// followed", the address resolved and masked as by redactedUrl().
HttpResult sendRequest(const HttpRequest& request, const HttpLimits& limits = {});

// How a streamed response ended.
enum class StreamEnd {
  kTransportFailure,  // no answer at all; `failure` says why
  kNotAccepted,       // a status other than 200; the body was not read
  kBodyEnded,         // the server ended the body cleanly
  kReadFailed,        // the connection broke while the body was read
  kStalled,           // no byte for the stall limit after the answer began
  kStoppedByReader,   // the chunk reader asked to stop
  kInterrupted,       // interrupt() was called
};

struct StreamOutcome {
  StreamEnd end = StreamEnd::kTransportFailure;
  long status = 0;
  std::string failure;
  bool tls = false;  // a transport failure in the TLS handshake or certificate check
};

// One streamed request at a time on its own curl handles. Move-only owner.
class StreamTransfer {
 public:
  // Returns false to stop reading. It may block; that time is not a stall.
  using ChunkReader = std::function<bool(std::string_view chunk)>;

  StreamTransfer();
  ~StreamTransfer();
  StreamTransfer(const StreamTransfer&) = delete;
  StreamTransfer& operator=(const StreamTransfer&) = delete;

  // Sends `request`; on status 200 feeds the body to `reader` until it ends.
  // A connection that is silent for `stallLimit`, before or after the
  // answer, ends the transfer. A redirect is followed as by sendRequest(); one
  // that is not ends it as kNotAccepted with its status. Returns at once
  // after interrupt().
  StreamOutcome run(const HttpRequest& request, const ChunkReader& reader,
                    std::chrono::milliseconds stallLimit);

  // Makes the running (or the next) run() end at once. Thread-safe; final.
  void interrupt();

 private:
  struct Handles;
  std::unique_ptr<Handles> handles_;
  std::atomic<bool> interrupted_{false};
};
