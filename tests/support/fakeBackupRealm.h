// A stand-in realm of X's secure key backup (Juicebox) on 127.0.0.1, for the
// real juicebox-sdk client: it records every request (its path, bearer token
// and client version) and answers each with one status, which the test sets.
// It speaks none of the realm protocol, so no recovery ever succeeds against
// it. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "fakeHttpServer.h"

class FakeBackupRealm {
 public:
  explicit FakeBackupRealm(int status) : status_(status) {}

  // "http://127.0.0.1:PORT/", as a realm address is written.
  std::string address() const { return server_.baseUrl() + "/"; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // From now on connections are refused.
  void refuseConnections() { server_.stopListening(); }

 private:
  const int status_;
  FakeHttpServer server_{
      [this](const RecordedRequest&, ResponseWriter& writer) { writer.respond(status_, ""); }};
};
