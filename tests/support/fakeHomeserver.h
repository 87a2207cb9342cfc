// The stand-in Matrix homeserver: password login and m.room.message events,
// one event per transaction ID as a real homeserver keeps them, with scripted
// faults for the next send requests. Safe from any thread; its handlers run
// on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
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
};

class FakeHomeserver {
 public:
  explicit FakeHomeserver(HomeserverAccount account = {});

  std::string baseUrl() const { return server_.baseUrl(); }
  const HomeserverAccount& account() const { return account_; }

  // Every later login gets `answer` instead of the normal one.
  void overrideLoginAnswer(ScriptedAnswer answer);
  // The next send requests get these answers, one each, in order, before
  // any checking; then the normal handling resumes.
  void queueSendAnswers(std::vector<ScriptedAnswer> answers);

  std::vector<DeliveredEvent> events() const;
  bool waitForEvents(size_t count, std::chrono::milliseconds timeout) const;
  int sendAttempts() const;  // every PUT to a send address, answered or not
  std::vector<RecordedRequest> loginRequests() const;

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  int connectionCount() const { return server_.connectionCount(); }
  void stopListening() { server_.stopListening(); }
  void resumeListening() { server_.resumeListening(); }

 private:
  void handle(const RecordedRequest& request, ResponseWriter& writer);
  void handleLogin(const RecordedRequest& request, ResponseWriter& writer);
  void handleSend(const RecordedRequest& request, std::string roomId, std::string txnId,
                  ResponseWriter& writer);

  const HomeserverAccount account_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<ScriptedAnswer> loginOverride_;
  std::deque<ScriptedAnswer> sendScript_;
  std::vector<DeliveredEvent> events_;
  std::vector<RecordedRequest> logins_;
  int sendAttempts_ = 0;
  // Last, so that its threads stop before the state they use goes away.
  FakeHttpServer server_;
};
