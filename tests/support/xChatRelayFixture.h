// What the end-to-end tests of the x_chat intake share: script steps, the
// events of a built world, and a fixture that runs the built relay against
// the stand-in homeserver and X Chat API. Each object belongs to the thread
// that made it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fakeHomeserver.h"
#include "fakeXChatApi.h"
#include "relayProcess.h"

// The wall clock in Unix milliseconds, as a world's times count.
std::int64_t nowMsec();

// One step of a world's script: `kind` by `sender` in `conversation`, with
// the members of `more`.
nlohmann::json xChatStep(std::string kind, std::string conversation, std::string sender,
                         nlohmann::json more = nlohmann::json::object());

// The event that script step `step` made in `world`; null when none did.
const nlohmann::json& eventOfStep(const nlohmann::json& world, int step);

// The whole content of a file; empty when it cannot be read.
std::string fileOf(const std::filesystem::path& path);

// The stand-ins' credentials and the world's private keys: what no console
// of a relay run may show.
std::vector<std::string> xChatSecretsOf(const FakeHomeserver& homeserver, const FakeXChatApi& api,
                                        const nlohmann::json& world);

// A script of the account 1000 "relayowner" with alice (2001) and bob (2002)
// in a conversation each, begun an hour before `now`.
nlohmann::json aliceAndBobScript(std::int64_t now, nlohmann::json steps);

// A working directory with the settings and the key file for `api`, polling;
// on tear-down, no run showed a secret and every request was signed.
class XChatRelayFixture : public ::testing::Test {
 public:  // the cases of a table reach the fixture from outside it
  // `world` must outlive the fixture; the stand-in serves `served`.
  XChatRelayFixture(const nlohmann::json& world, nlohmann::json served, int released = -1);

  void SetUp() override;
  // expectNoSecretShown() and expectEveryRequestSigned().
  void TearDown() override;
  void expectNoSecretShown();
  void expectEveryRequestSigned() const;

  // What the consoles must not show; a fixture adds what its stand-ins issue.
  virtual std::vector<std::string> secrets();

  RelayProcess& start(RelayOptions options = {});
  // The bodies of the room's events of `msgtype`, in order.
  std::vector<std::string> bodies(const std::string& msgtype = "m.text") const;
  // The Matrix transaction ID of the text of script step `step`.
  std::string txnIdOf(int step) const;
  // Waits until the cursor holds every listed conversation at its newest
  // served event up to script step `through`: the relay has handled
  // everything released so far.
  bool waitUntilHandled(std::initializer_list<const char*> conversations, int through) const;

  const nlohmann::json& world;
  TempDir dir;
  FakeHomeserver homeserver;
  FakeXChatApi api;
  std::vector<std::unique_ptr<RelayProcess>> runs;
};
