// A small HTTP/1.1 server on 127.0.0.1 for the stand-ins: it owns the
// listening socket, one accepting thread and one thread per connection, and
// records every request. Handlers run on the connection threads, possibly
// several at once; everything else may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline const HttpHeaders kJsonContentType{{"Content-Type", "application/json"}};

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;
  std::string query;  // after "?", without it; empty when there is none
  HttpHeaders headers;
  std::string body;
  int connection = 0;  // 1 for the server's first accepted connection, and so on
  int sequence = 0;    // 1 for the server's first request, and so on
  std::chrono::steady_clock::time_point receivedAt;

  // The first value of the header `name` (compared without case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// A canned answer: a status with a body, or a connection closed unanswered.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  HttpHeaders headers = kJsonContentType;
  bool dropConnection = false;
  // When not zero, the body follows the header block one byte per interval.
  std::chrono::milliseconds dripInterval{};
};

ScriptedAnswer answerWith(int status, std::string body, HttpHeaders headers = kJsonContentType);
ScriptedAnswer droppedAnswer();
ScriptedAnswer drippedAnswer(int status, std::string body, std::chrono::milliseconds interval);
// A redirect (301, 302, 307, ...) to `location`, with an empty body.
ScriptedAnswer redirectTo(int status, std::string location);

// How a held connection came to an end.
enum class HoldEnd { kPeerClosed, kServerClosed, kReleased, kTimedOut };

class ResponseWriter;

class FakeHttpServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, ResponseWriter&)>;
  struct Core;
  struct Connection;

  // Starts listening on a port the OS picks. A handler that gives no answer
  // gets a 500 sent for it.
  explicit FakeHttpServer(Handler handler);
  // Closes every connection, wakes every wait and joins every thread.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  std::string baseUrl() const;  // "http://127.0.0.1:PORT", no trailing "/"

  std::vector<RecordedRequest> requests() const;
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  int connectionCount() const;  // connections accepted so far

  // Closes the listening socket and every open connection, so that new
  // connections are refused.
  void stopListening();
  // Listens again on the same port.
  void resumeListening();

  // Wakes every holdUntil() so that it checks its release condition again.
  void wakeHeldConnections();

 private:
  std::unique_ptr<Core> core_;
};

// The answer to one request. Every write returns false once the connection
// is gone; after a partial answer (a chunked body not ended, raw bytes) the
// connection is closed when the handler returns.
class ResponseWriter {
 public:
  // The header block and the body in one write; Content-Length is added.
  bool respond(int status, std::string_view body, const HttpHeaders& headers = kJsonContentType);
  bool respond(const ScriptedAnswer& answer);

  // A body in chunked transfer coding: each writeChunk() is one chunk.
  bool startChunked(int status, const HttpHeaders& headers = kJsonContentType);
  bool writeChunk(std::string_view bytes);
  bool endChunked();

  // Bytes as they are, e.g. half a chunk.
  bool writeRaw(std::string_view bytes);

  // Closes the connection at once, whatever was or was not sent.
  void dropConnection();

  // Waits; false when the connection or the server closed first.
  bool waitFor(std::chrono::milliseconds duration);

  // Sends nothing until the client disconnects, the server closes the
  // connection, or `released` holds when FakeHttpServer::wakeHeldConnections()
  // is called (or at the start). Bytes the client sends meanwhile are ignored.
  // With a `limit`, also until that much time has passed (a long-poll).
  HoldEnd holdUntil(const std::function<bool()>& released = {},
                    std::optional<std::chrono::milliseconds> limit = std::nullopt);

 private:
  friend struct FakeHttpServer::Core;
  enum class State { kNothingSent, kComplete, kPartial, kClosed };

  ResponseWriter(FakeHttpServer::Core& core, FakeHttpServer::Connection& connection)
      : core_(core), connection_(connection) {}
  bool send(std::string_view bytes);

  FakeHttpServer::Core& core_;
  FakeHttpServer::Connection& connection_;
  State state_ = State::kNothingSent;
};
