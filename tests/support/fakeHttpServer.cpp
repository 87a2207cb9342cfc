#include "fakeHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/asciiText.h"
#include "platform/ownedFd.h"

namespace {

// A request head larger than this is not a request any stand-in expects.
constexpr size_t kMaxRequestHead = 1024 * 1024;

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 420:
      return "Enhance Your Calm";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

std::string responseHead(int status, const HttpHeaders& headers) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& [name, value] : headers)
    head.append(name).append(": ").append(value).append("\r\n");
  return head;
}

std::system_error socketError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

OwnedFd listenOn(std::uint16_t port) {
  OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) throw socketError("socket");
  int on = 1;
  // Lets resumeListening() take the same port while closed connections linger.
  setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw socketError("bind 127.0.0.1");
  }
  if (listen(socket.get(), 64) != 0) throw socketError("listen");
  return socket;
}

std::uint16_t boundPort(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::hasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.first, name)) return true;
  }
  return false;
}

ScriptedAnswer answerWith(int status, std::string body, HttpHeaders headers) {
  return {status, std::move(body), std::move(headers), false};
}

ScriptedAnswer droppedAnswer() { return {0, {}, {}, true}; }

ScriptedAnswer drippedAnswer(int status, std::string body, std::chrono::milliseconds interval) {
  return {status, std::move(body), kJsonContentType, false, interval};
}

ScriptedAnswer redirectTo(int status, std::string location) {
  return {status, {}, {{"Location", std::move(location)}}, false};
}

// The socket is closed only by the connection's own thread, under the core's
// mutex; other threads only shut it down, so a descriptor number is never
// used after it was reused.
struct FakeHttpServer::Connection {
  int number = 0;
  OwnedFd socket;
  OwnedFd wake;  // an eventfd that interrupts holdUntil()
  bool shutDown = false;
  bool finished = false;
  std::thread thread;
};

struct FakeHttpServer::Core {
  Handler handler;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  OwnedFd listener;
  std::uint16_t port = 0;
  bool listening = false;
  bool stopping = false;
  std::thread acceptor;
  std::list<std::unique_ptr<Connection>> connections;
  std::vector<RecordedRequest> requests;
  int accepted = 0;

  void startListening(std::uint16_t onPort) {
    listener = listenOn(onPort);
    port = boundPort(listener.get());
    listening = true;
    acceptor = std::thread([this, fd = listener.get()] { acceptLoop(fd); });
  }

  // Under `mutex`.
  void shutDownConnection(Connection& connection) {
    if (!connection.shutDown && connection.socket) shutdown(connection.socket.get(), SHUT_RDWR);
    connection.shutDown = true;
    poke(connection);
  }

  // Under `mutex`.
  static void poke(Connection& connection) {
    std::uint64_t one = 1;
    if (connection.wake && write(connection.wake.get(), &one, sizeof one) < 0) {
      // The counter is full, so the holder is already woken.
    }
  }

  // Under `mutex`: takes the threads of finished connections for joining.
  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> done;
    for (auto it = connections.begin(); it != connections.end();) {
      if ((*it)->finished) {
        done.push_back(std::move((*it)->thread));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    return done;
  }

  void acceptLoop(int listenFd) {
    for (;;) {
      int accepted = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      OwnedFd socket(accepted);
      int on = 1;
      // Without it a kept-alive answer waits for the client's delayed ACK.
      setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::vector<std::thread> done;
      {
        std::lock_guard lock(mutex);
        if (!listening || stopping) return;
        done = takeFinished();
        auto connection = std::make_unique<Connection>();
        connection->number = ++this->accepted;
        connection->socket = std::move(socket);
        connection->wake = OwnedFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        Connection& added = *connection;
        connections.push_back(std::move(connection));
        added.thread = std::thread([this, &added] { serve(added); });
      }
      for (std::thread& thread : done) thread.join();
    }
  }

  void stopAccepting() {
    std::thread stoppedAcceptor;
    {
      std::lock_guard lock(mutex);
      if (listening) shutdown(listener.get(), SHUT_RDWR);
      listening = false;
      stoppedAcceptor = std::move(acceptor);
      for (auto& connection : connections) shutDownConnection(*connection);
      changed.notify_all();
    }
    if (stoppedAcceptor.joinable()) stoppedAcceptor.join();
    std::lock_guard lock(mutex);
    listener.reset();
  }

  bool receiveMore(Connection& connection, std::string& buffer) {
    char chunk[16384];
    for (;;) {
      ssize_t got = recv(connection.socket.get(), chunk, sizeof chunk, 0);
      if (got > 0) {
        buffer.append(chunk, static_cast<size_t>(got));
        return true;
      }
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
  }

  bool sendAll(Connection& connection, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(connection.socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
  }

  std::optional<RecordedRequest> readRequest(Connection& connection, std::string& buffer) {
    while (buffer.starts_with("\r\n")) buffer.erase(0, 2);
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxRequestHead || !receiveMore(connection, buffer)) return std::nullopt;
      while (buffer.starts_with("\r\n")) buffer.erase(0, 2);
    }
    std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);

    RecordedRequest request;
    size_t lineEnd = head.find("\r\n");
    std::string_view requestLine = std::string_view(head).substr(0, lineEnd);
    size_t firstSpace = requestLine.find(' ');
    size_t lastSpace = requestLine.rfind(' ');
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) return std::nullopt;
    request.method = requestLine.substr(0, firstSpace);
    request.target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string_view line = std::string_view(head).substr(start, lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      request.headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    // Chunked request bodies are not something the relay sends.
    if (request.hasHeader("Transfer-Encoding")) return std::nullopt;

    size_t length = 0;
    if (request.hasHeader("Content-Length")) {
      std::string text = request.header("Content-Length");
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    }
    if (length > buffer.size() && equalsIgnoringCase(request.header("Expect"), "100-continue") &&
        !sendAll(connection, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return std::nullopt;
    }
    while (buffer.size() < length) {
      if (!receiveMore(connection, buffer)) return std::nullopt;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    std::lock_guard lock(mutex);
    request.connection = connection.number;
    request.sequence = static_cast<int>(requests.size()) + 1;
    request.receivedAt = std::chrono::steady_clock::now();
    requests.push_back(request);
    changed.notify_all();
    return request;
  }

  void serve(Connection& connection) {
    std::string buffer;
    for (;;) {
      std::optional<RecordedRequest> request = readRequest(connection, buffer);
      if (!request) break;
      ResponseWriter writer(*this, connection);
      try {
        handler(*request, writer);
      } catch (const std::exception& error) {
        std::cerr << "stand-in handler for " << request->method << " " << request->path
                  << " failed: " << error.what() << "\n";
      }
      if (writer.state_ == ResponseWriter::State::kNothingSent) {
        writer.respond(500, R"({"error":"the stand-in gave no answer"})");
      }
      if (writer.state_ != ResponseWriter::State::kComplete ||
          equalsIgnoringCase(request->header("Connection"), "close")) {
        break;
      }
    }
    std::lock_guard lock(mutex);
    connection.socket.reset();
    connection.shutDown = true;
    connection.finished = true;
    changed.notify_all();
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : core_(std::make_unique<Core>()) {
  core_->handler = std::move(handler);
  std::lock_guard lock(core_->mutex);
  core_->startListening(0);
}

FakeHttpServer::~FakeHttpServer() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->stopAccepting();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(core_->mutex);
    for (auto& connection : core_->connections) threads.push_back(std::move(connection->thread));
  }
  for (std::thread& thread : threads) thread.join();
}

std::uint16_t FakeHttpServer::port() const {
  std::lock_guard lock(core_->mutex);
  return core_->port;
}

std::string FakeHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(core_->mutex);
  return core_->requests;
}

bool FakeHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(core_->mutex);
  return core_->changed.wait_for(lock, timeout, [&] { return core_->requests.size() >= count; });
}

int FakeHttpServer::connectionCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->accepted;
}

void FakeHttpServer::stopListening() { core_->stopAccepting(); }

void FakeHttpServer::resumeListening() {
  std::lock_guard lock(core_->mutex);
  if (core_->listening || core_->stopping) return;
  core_->startListening(core_->port);
}

void FakeHttpServer::wakeHeldConnections() {
  std::lock_guard lock(core_->mutex);
  for (auto& connection : core_->connections) Core::poke(*connection);
}

bool ResponseWriter::send(std::string_view bytes) {
  if (state_ == State::kClosed) return false;
  if (core_.sendAll(connection_, bytes)) return true;
  state_ = State::kClosed;
  return false;
}

bool ResponseWriter::respond(int status, std::string_view body, const HttpHeaders& headers) {
  if (state_ != State::kNothingSent) return false;
  std::string message = responseHead(status, headers);
  message.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  message.append(body);
  state_ = State::kPartial;
  if (!send(message)) return false;
  state_ = State::kComplete;
  return true;
}

bool ResponseWriter::respond(const ScriptedAnswer& answer) {
  if (answer.dropConnection) {
    dropConnection();
    return false;
  }
  if (answer.dripInterval.count() == 0) return respond(answer.status, answer.body, answer.headers);
  std::string head = responseHead(answer.status, answer.headers);
  head.append("Content-Length: ").append(std::to_string(answer.body.size())).append("\r\n\r\n");
  if (!writeRaw(head)) return false;
  for (char byte : answer.body) {
    if (!waitFor(answer.dripInterval) || !send(std::string_view(&byte, 1))) return false;
  }
  state_ = State::kComplete;
  return true;
}

bool ResponseWriter::startChunked(int status, const HttpHeaders& headers) {
  if (state_ != State::kNothingSent) return false;
  std::string head = responseHead(status, headers);
  head.append("Transfer-Encoding: chunked\r\n\r\n");
  state_ = State::kPartial;
  return send(head);
}

bool ResponseWriter::writeChunk(std::string_view bytes) {
  // An empty chunk would end the body.
  if (bytes.empty()) return state_ == State::kPartial;
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  std::string chunk = size;
  chunk.append(bytes).append("\r\n");
  return send(chunk);
}

bool ResponseWriter::endChunked() {
  if (!send("0\r\n\r\n")) return false;
  state_ = State::kComplete;
  return true;
}

bool ResponseWriter::writeRaw(std::string_view bytes) {
  if (state_ != State::kClosed) state_ = State::kPartial;
  return send(bytes);
}

void ResponseWriter::dropConnection() {
  std::lock_guard lock(core_.mutex);
  connection_.socket.reset();
  connection_.shutDown = true;
  state_ = State::kClosed;
}

bool ResponseWriter::waitFor(std::chrono::milliseconds duration) {
  std::unique_lock lock(core_.mutex);
  return !core_.changed.wait_for(lock, duration,
                                 [&] { return core_.stopping || connection_.shutDown; });
}

HoldEnd ResponseWriter::holdUntil(const std::function<bool()>& released,
                                  std::optional<std::chrono::milliseconds> limit) {
  auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds::zero());
  for (;;) {
    {
      std::lock_guard lock(core_.mutex);
      if (core_.stopping || connection_.shutDown) return HoldEnd::kServerClosed;
    }
    // Checked outside the lock; a release made after this check pokes the
    // eventfd, so the poll below cannot miss it.
    if (released && released()) return HoldEnd::kReleased;
    int timeout = -1;
    if (limit) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return HoldEnd::kTimedOut;
      timeout = static_cast<int>(left.count());
    }
    pollfd watched[2] = {{connection_.socket.get(), POLLIN | POLLRDHUP, 0},
                         {connection_.wake.get(), POLLIN, 0}};
    if (poll(watched, 2, timeout) < 0 && errno != EINTR) return HoldEnd::kServerClosed;
    if (watched[1].revents != 0) {
      std::uint64_t count;
      if (read(connection_.wake.get(), &count, sizeof count) < 0) {
        // Another wake-up drained it first.
      }
    }
    if (watched[0].revents == 0) continue;
    {
      std::lock_guard lock(core_.mutex);
      if (core_.stopping || connection_.shutDown) return HoldEnd::kServerClosed;
    }
    char ignored[4096];
    ssize_t got = recv(connection_.socket.get(), ignored, sizeof ignored, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      std::lock_guard lock(core_.mutex);
      return core_.stopping || connection_.shutDown ? HoldEnd::kServerClosed : HoldEnd::kPeerClosed;
    }
  }
}
