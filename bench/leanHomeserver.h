// A lean stand-in homeserver for the throughput runs: any password login gets
// a token, and every PUT of a room message is answered at once in one send()
// on a TCP_NODELAY socket, keeping only the count and the arrival times (the
// test stand-in records and searches every request, which grows with the
// run). One thread per connection; the rest may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ownedFd.h"

struct Arrivals {
  size_t count = 0;
  std::chrono::steady_clock::time_point first;
  std::chrono::steady_clock::time_point last;
  size_t firstBodyBytes = 0;
  std::string firstHeaderNames;  // the first PUT's header names, in order
  size_t connections = 0;        // accepted so far, whatever they carried
};

class LeanHomeserver {
 public:
  static constexpr const char* kUser = "bot";
  static constexpr const char* kPassword = "made-up-matrix-password";
  static constexpr const char* kAccessToken = "made-up-matrix-access-token";

  // Listens on 127.0.0.1 and a port the OS picks.
  LeanHomeserver();
  // Closes every connection and joins every thread.
  ~LeanHomeserver();
  LeanHomeserver(const LeanHomeserver&) = delete;
  LeanHomeserver& operator=(const LeanHomeserver&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:PORT"
  Arrivals arrivals() const;
  // When each PUT of an event had been read whole, in arrival order.
  std::vector<std::chrono::steady_clock::time_point> arrivalTimes() const;
  // One waiter at a time.
  bool waitForEvents(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Connection {
    OwnedFd socket;
    std::thread thread;
  };

  void acceptLoop();
  void serve(int socket);
  // Returns the event's number, 1 for the first.
  size_t recordEvent(const std::string& head, size_t bodyBytes);

  OwnedFd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Arrivals arrivals_;
  std::vector<std::chrono::steady_clock::time_point> arrivalTimes_;
  // Notifying only when a waiter's count is reached spares a wake-up per event.
  mutable size_t awaited_ = 0;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::thread acceptor_;
};
