#include "leanHomeserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>

namespace {

constexpr std::string_view kLoginPath = "/_matrix/client/r0/login";
constexpr std::string_view kRoomsPrefix = "/_matrix/client/r0/rooms/";
constexpr std::string_view kSendSegment = "/send/m.room.message/";

std::system_error socketError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

struct RequestHead {
  std::string_view method;
  std::string_view path;
  size_t contentLength = 0;
};

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Calls `onHeader(name, value)` for each header line of `head`.
template <typename OnHeader>
void forEachHeader(std::string_view head, OnHeader&& onHeader) {
  size_t lineEnd = head.find("\r\n");
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line = head.substr(start, lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    onHeader(line.substr(0, colon), value);
  }
}

bool parseHead(std::string_view head, RequestHead& parsed) {
  size_t firstSpace = head.find(' ');
  size_t secondSpace = head.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos) return false;
  parsed.method = head.substr(0, firstSpace);
  parsed.path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  bool valid = true;
  forEachHeader(head, [&](std::string_view name, std::string_view value) {
    if (!sameName(name, "Content-Length")) return;
    auto [end, error] =
        std::from_chars(value.data(), value.data() + value.size(), parsed.contentLength);
    valid = error == std::errc() && end == value.data() + value.size();
  });
  return valid;
}

// False once the peer has closed the connection or it broke.
bool receiveMore(int socket, std::string& buffer) {
  char chunk[16384];
  for (;;) {
    ssize_t got = recv(socket, chunk, sizeof chunk, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

bool sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// The whole answer in one buffer, so that it leaves in one segment.
bool answer(int socket, int status, std::string_view body) {
  std::string message =
      "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  message.append(body);
  return sendAll(socket, message);
}

}  // namespace

LeanHomeserver::LeanHomeserver() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!listener_) throw socketError("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw socketError("bind 127.0.0.1");
  }
  if (listen(listener_.get(), 16) != 0) throw socketError("listen");
  socklen_t length = sizeof address;
  getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LeanHomeserver::~LeanHomeserver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    shutdown(listener_.get(), SHUT_RDWR);
    for (Connection& connection : connections_) shutdown(connection.socket.get(), SHUT_RDWR);
  }
  acceptor_.join();
  // The acceptor has ended, so the list no longer changes.
  for (Connection& connection : connections_) connection.thread.join();
}

std::string LeanHomeserver::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

Arrivals LeanHomeserver::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

std::vector<std::chrono::steady_clock::time_point> LeanHomeserver::arrivalTimes() const {
  std::lock_guard lock(mutex_);
  return arrivalTimes_;
}

bool LeanHomeserver::waitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  awaited_ = count;
  return changed_.wait_for(lock, timeout, [&] { return arrivals_.count >= count; });
}

void LeanHomeserver::acceptLoop() {
  for (;;) {
    int accepted = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    int on = 1;
    setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(accepted);
      return;
    }
    ++arrivals_.connections;
    Connection& connection = connections_.emplace_back();
    connection.socket.reset(accepted);
    connection.thread = std::thread([this, accepted] { serve(accepted); });
  }
}

void LeanHomeserver::serve(int socket) {
  std::string buffer;
  for (;;) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!receiveMore(socket, buffer)) return;
    }
    std::string head = buffer.substr(0, headEnd);
    RequestHead request;
    if (!parseHead(head, request)) return;
    size_t requestSize = headEnd + 4 + request.contentLength;
    while (buffer.size() < requestSize) {
      if (!receiveMore(socket, buffer)) return;
    }
    buffer.erase(0, requestSize);

    bool sent;
    if (request.method == "POST" && request.path == kLoginPath) {
      sent = answer(socket, 200,
                    std::string(R"({"access_token":")") + kAccessToken +
                        R"(","user_id":"@bot:localhost","device_id":"DEV"})");
    } else if (request.method == "PUT" && request.path.starts_with(kRoomsPrefix) &&
               request.path.find(kSendSegment) != std::string_view::npos) {
      size_t number = recordEvent(head, request.contentLength);
      sent = answer(socket, 200, R"({"event_id":"$)" + std::to_string(number) + "\"}");
    } else {
      sent = answer(socket, 404, R"({"errcode":"M_UNRECOGNIZED"})");
    }
    if (!sent) return;
  }
}

size_t LeanHomeserver::recordEvent(const std::string& head, size_t bodyBytes) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (arrivals_.count == 0) {
    arrivals_.first = now;
    arrivals_.firstBodyBytes = bodyBytes;
    forEachHeader(head, [&](std::string_view name, std::string_view) {
      arrivals_.firstHeaderNames.append(name).append(" ");
    });
  }
  arrivals_.last = now;
  arrivalTimes_.push_back(now);
  ++arrivals_.count;
  if (arrivals_.count == awaited_) changed_.notify_all();
  return arrivals_.count;
}
