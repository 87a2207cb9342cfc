#include "homeserverRelayFixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "matrix.h"
#include "platform/decimalNumber.h"
#include "twitterDmEvents.h"
#include "xChatRelayFixture.h"

using namespace std::chrono_literals;

namespace {

// Messages in an encrypted room carry the second type, so the same filter serves rooms with and
// without encryption.
bool isMessage(const std::string& type) {
  return type == "m.room.message" || type == "m.room.encrypted";
}

}  // namespace

std::vector<ReaderEvent> messagesFrom(const std::vector<ReaderEvent>& events,
                                      const std::string& sender) {
  std::vector<ReaderEvent> picked;
  std::copy_if(events.begin(), events.end(), std::back_inserter(picked),
               [&](const ReaderEvent& e) { return e.sender == sender && isMessage(e.type); });
  return picked;
}

std::vector<RoomEvent> messagesFrom(const std::vector<RoomEvent>& events,
                                    const std::string& sender) {
  std::vector<RoomEvent> picked;
  std::copy_if(events.begin(), events.end(), std::back_inserter(picked),
               [&](const RoomEvent& e) { return e.sender == sender && isMessage(e.type); });
  return picked;
}

std::string decryptionOf(const ReaderEvent& event) {
  if (event.decrypted) return "decrypted to " + event.decrypted->content.dump();
  if (event.failure)
    return "not decrypted: " + event.failure->code + ": " + event.failure->description;
  return "a plain " + event.type + " event: " + event.content.dump();
}

nlohmann::json forwardedContent(std::string_view sender, std::string_view text) {
  return {{"body", forwardedBody(sender, text)}, {"msgtype", "m.text"}};
}

void HomeserverRelayTest::SetUp() {
  server = RealHomeserver::fromEnvironment();
  // The skip returns from SetUp, so admin stays empty and the test body does not run.
  if (!server) GTEST_SKIP() << kNoHomeserverLine;
  admin.emplace(*server, server->admin());
}

// GoogleTest calls this after a skip too, when there are no runs and no password. Blank values are
// left out of the list because an empty string is found in every text.
void HomeserverRelayTest::TearDown() {
  std::vector<std::string> secrets = tokensSeen_;
  if (!relayAccount.password.empty()) secrets.push_back(relayAccount.password);
  if (std::string token = savedAccessToken(); !token.empty()) secrets.push_back(token);
  for (const std::string& secret :
       {api.keys().consumerSecret, api.keys().accessToken, api.keys().accessTokenSecret}) {
    secrets.push_back(secret);
  }
  for (const std::unique_ptr<RelayProcess>& run : runs) {
    expectNoSecrets(run->stdoutText(), secrets, "standard output");
    expectNoSecrets(run->stderrText(), secrets, "standard error");
  }
}

void HomeserverRelayTest::prepareRoom(const RoomOptions& options, std::string deviceId) {
  relayAccount = server->registerUser("relay");
  // Taken before the relay first logs in, so that relayDevices() can subtract the device that
  // registration made.
  registrationDevices_ = admin->devicesOf(relayAccount.userId);
  roomId = admin->createRoom(options);
  admin->forceJoin(roomId, relayAccount.userId);
  admin->liftRateLimits(relayAccount.userId);
  writeMatrixConfig(dir, {server->baseUrl(), relayAccount.localpart, relayAccount.password, roomId,
                          std::move(deviceId)});
  writeTwitterConfig(dir, twitterSettingsFor(api));
  // The cursor file names a message that exists before the relay starts, so a run begins from a
  // known position and not from an absent cursor.
  dir.write(
      kCursorFileName,
      cursorFileText({*decimalUint64(api.addMessage("alice", "before the start")), std::nullopt}));
}

RelayProcess& HomeserverRelayTest::startRelay(bool logsIn) {
  if (logsIn) server->awaitLoginTurn();
  // The vector holds pointers, so a reference returned earlier stays valid when further runs are
  // added.
  runs.push_back(std::make_unique<RelayProcess>(dir.path()));
  return *runs.back();
}

// Compares the whole file with the exact text for eventId, which must be a decimal number. A
// cursor that has already moved further does not match: waiting for 5 when the file says 6 takes
// the full bound and returns false. Wait for the newest message.
bool HomeserverRelayTest::waitForCursor(const std::string& eventId) const {
  std::string wanted = cursorFileText({*decimalUint64(eventId), std::nullopt});
  auto deadline = std::chrono::steady_clock::now() + kHomeserverBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fileOf(workingFile(kCursorFileName)) == wanted) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string HomeserverRelayTest::forward(std::string_view sender, std::string_view text) {
  std::string eventId = api.addMessage(sender, text);
  bool handled = waitForCursor(eventId);
  // Read while the session file still holds this run's token; TearDown itself reads just the one
  // left at the end.
  if (std::string token = savedAccessToken(); !token.empty()) tokensSeen_.push_back(token);
  // Not fatal: the checks after it say what came of the message.
  EXPECT_TRUE(handled) << "the relay did not handle \"" << text << "\"; its log:\n"
                       << (runs.empty() ? "" : runs.back()->stderrText());
  return eventId;
}

MatrixReaderProcess& HomeserverRelayTest::startReader(const MatrixAccount& account,
                                                      const std::string& deviceId, bool joins) {
  readers.push_back(std::make_unique<MatrixReaderProcess>());
  MatrixReaderProcess& reader = *readers.back();
  reader.logIn(*server, account, deviceId);
  if (joins) {
    // A room open by invitation alone refuses the join without this step.
    admin->invite(roomId, account.userId);
    reader.join(roomId);
  }
  return reader;
}

// Asks the server afresh and removes the devices noted by prepareRoom: with A noted and A and B
// there now, the result is B.
std::vector<std::string> HomeserverRelayTest::relayDevices() {
  std::vector<std::string> devices = admin->devicesOf(relayAccount.userId);
  std::erase_if(devices, [&](const std::string& device) {
    return std::find(registrationDevices_.begin(), registrationDevices_.end(), device) !=
           registrationDevices_.end();
  });
  return devices;
}

std::string HomeserverRelayTest::savedAccessToken() const {
  std::optional<SavedSession> saved = sessionInFile(fileOf(workingFile(kMatrixSessionFileName)));
  return saved ? saved->accessToken : "";
}

std::string HomeserverRelayTest::savedDeviceId() const {
  std::optional<SavedSession> saved = sessionInFile(fileOf(workingFile(kMatrixSessionFileName)));
  return saved ? saved->deviceId : "";
}
