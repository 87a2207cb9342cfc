// What the tests of the built relay against the real homeserver share: the
// skip without a server, a new relay account joined by the run's admin to a
// new room, a working directory whose settings point the dm_events intake at
// the X stand-in and the Matrix side at the server, the relay's runs, reader
// devices, and after each test the check that no run of the relay showed the
// account's password or access token (or a stand-in secret). Each object
// belongs to the thread that made it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakeXApi.h"
#include "matrixReaderProcess.h"
#include "realHomeserver.h"
#include "relayProcess.h"

// The bound of every wait on the relay or the server.
inline constexpr std::chrono::seconds kHomeserverBound{30};

// `events` of `sender`, apart from its membership and other state.
std::vector<ReaderEvent> messagesFrom(const std::vector<ReaderEvent>& events,
                                      const std::string& sender);
std::vector<RoomEvent> messagesFrom(const std::vector<RoomEvent>& events,
                                    const std::string& sender);

// How `event` fared, for failure messages: its decrypted content, or its
// decryption failure.
std::string decryptionOf(const ReaderEvent& event);

// The content a forwarded message of the X stand-in has in the room: exactly
// these two members.
nlohmann::json forwardedContent(std::string_view sender, std::string_view text);

class HomeserverRelayTest : public ::testing::Test {
 protected:
  // Skips the test, in one line, without a server.
  void SetUp() override;
  void TearDown() override;

  // Registers the relay's account, makes a room with `options`, joins the
  // account to it and lifts its rate limit, and writes the relay's settings
  // (with `deviceId` when given) and a cursor past the stand-in's first event.
  void prepareRoom(const RoomOptions& options, std::string deviceId = {});
  // Starts the relay in the working directory; `logsIn` waits for the
  // server's login turn first.
  RelayProcess& startRelay(bool logsIn);
  // Adds a message at the stand-in and waits until the relay has handled it
  // (its cursor has moved past it): forwarded, or given up. Returns its ID.
  std::string forward(std::string_view sender, std::string_view text);
  // A reader device of a new user (or of `account`), logged in, joined to
  // the room after the admin's invitation when `joins`.
  MatrixReaderProcess& startReader(const MatrixAccount& account, const std::string& deviceId,
                                   bool joins = true);

  // The devices of the relay's account but the one its registration made.
  std::vector<std::string> relayDevices();
  // The access token of matrixSession.json; empty when there is none.
  std::string savedAccessToken() const;
  std::string savedDeviceId() const;
  std::filesystem::path workingFile(const std::string& name) const { return dir.path() / name; }
  // Until the relay's cursor stands at `eventId`.
  bool waitForCursor(const std::string& eventId) const;

  std::optional<RealHomeserver> server;
  std::optional<MatrixClient> admin;
  MatrixAccount relayAccount;
  std::string roomId;
  TempDir dir;
  FakeXApi api;
  std::vector<std::unique_ptr<RelayProcess>> runs;
  std::vector<std::unique_ptr<MatrixReaderProcess>> readers;

 private:
  std::vector<std::string> registrationDevices_;
  // Every access token a run held: a later login may have replaced one.
  std::vector<std::string> tokensSeen_;
};
