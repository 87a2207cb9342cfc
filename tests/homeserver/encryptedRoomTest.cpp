// The built relay in the dm_events intake against a real homeserver, in an
// end-to-end encrypted room, read by reader devices: every forward is an
// m.room.encrypted event that decrypts to the plain room's content, the
// server keeps no plaintext, the relay's device and keys outlive a restart,
// readers who join later or add a device get what follows, and a damaged
// crypto state or a missing device_id stops the relay in one line.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "consoleText.h"
#include "homeserverRelayFixture.h"
#include "matrix.h"
#include "xChatRelayFixture.h"

namespace {

constexpr const char* kRelayDevice = "WRENRELAY";
constexpr const char* kCryptoFileName = "matrixCrypto.json";

class EncryptedRoom : public HomeserverRelayTest {
 protected:
  ::testing::AssertionResult announcesEncryption(const RelayProcess& relay) {
    std::string line =
        std::string("the room is end-to-end encrypted: sending as device ") + kRelayDevice + "\n";
    if (relay.waitForStdout(line, kHomeserverBound)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no \"" << line << "\" on the console:\n"
                                         << relay.stdoutText() << "\nits log:\n"
                                         << relay.stderrText();
  }

  // The relay's events in the room as `reader` sees them after one /sync.
  std::vector<ReaderEvent> relayEventsSeenBy(MatrixReaderProcess& reader) {
    reader.sync();
    return messagesFrom(reader.messages(roomId), relayAccount.userId);
  }

  // Until the relay's /sync loop has come back from the server with what
  // changed before now (a member, a device): a to-device message, which no
  // filter keeps from a sync, wakes it, and the server's log shows the sync
  // come back. A forward after this must reach the change.
  ::testing::AssertionResult relayHasSynced() {
    RealHomeserver::LogMark mark = server->logMark();
    admin->sendToDevice(relayAccount.userId, kRelayDevice, "org.wrenrelay.test.wake");
    if (server->waitForLoggedRequest(mark, relayAccount.userId, "/sync", kHomeserverBound)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the relay's /sync did not come back";
  }

  // The relay's device keys once the server publishes them.
  std::optional<DeviceIdentity> publishedRelayKeys() {
    auto deadline = std::chrono::steady_clock::now() + kHomeserverBound;
    for (;;) {
      std::optional<DeviceIdentity> keys = admin->deviceIdentity(relayAccount.userId, kRelayDevice);
      if (keys || std::chrono::steady_clock::now() >= deadline) return keys;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

// Each event an m.room.encrypted one from the relay's device that decrypts to
// the plain room's content of `sent` (sender, text), in order.
void expectDecryptsTo(const std::vector<ReaderEvent>& events,
                      const std::vector<std::pair<std::string, std::string>>& sent) {
  ASSERT_EQ(events.size(), sent.size());
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i + 1) + ": " + sent[i].second);
    EXPECT_EQ(events[i].type, "m.room.encrypted");
    ASSERT_TRUE(events[i].decrypted) << decryptionOf(events[i]);
    EXPECT_EQ(events[i].decrypted->type, "m.room.message");
    EXPECT_EQ(events[i].decrypted->content, forwardedContent(sent[i].first, sent[i].second))
        << events[i].decrypted->content.dump();
    EXPECT_EQ(events[i].decrypted->senderDevice, kRelayDevice);
  }
}

TEST_F(EncryptedRoom, SendsEveryMessageEncryptedAndTheServerKeepsNoPlaintext) {
  prepareRoom({.encrypted = true}, kRelayDevice);
  MatrixReaderProcess& reader = startReader(server->registerUser("reader"), "READER");
  RelayProcess& relay = startRelay(/*logsIn=*/true);
  ASSERT_TRUE(announcesEncryption(relay));
  std::vector<std::pair<std::string, std::string>> sent{
      {"alice", "hello \"relay\"\nfrom alice " + randomLetters(12)},
      {"bob", "caf\xc3\xa9 \xe2\x98\x83 " + randomLetters(12)},
      {"carol", randomLetters(12)}};
  for (const auto& [sender, text] : sent) forward(sender, text);

  expectDecryptsTo(relayEventsSeenBy(reader), sent);
  struct stat status {};
  ASSERT_EQ(::stat(workingFile(kCryptoFileName).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // A plain message written last shows that the search sees the newest
  // writes, in the database or its write-ahead log.
  std::string control = "plain control " + randomLetters(12);
  admin->sendText(admin->createRoom({}), control);
  std::string stored = server->databaseBytes();
  EXPECT_NE(stored.find(control), std::string::npos);
  for (const auto& [sender, text] : sent) {
    EXPECT_EQ(stored.find(text), std::string::npos) << text;
    std::string tail = text.substr(text.size() - 12);
    EXPECT_EQ(stored.find(tail), std::string::npos) << tail;
  }
}

TEST_F(EncryptedRoom, ARestartKeepsTheDeviceAndItsKeysAndReadersNeedAskForNone) {
  prepareRoom({.encrypted = true}, kRelayDevice);
  MatrixAccount account = server->registerUser("reader");
  // A second, verified device of the reader's, which it would ask for any
  // key the relay did not send.
  startReader(account, "READERTWO", /*joins=*/false);
  MatrixReaderProcess& reader = startReader(account, "READERONE");
  reader.trustOwnDevice("READERTWO");

  RelayProcess& first = startRelay(/*logsIn=*/true);
  ASSERT_TRUE(announcesEncryption(first));
  std::vector<std::pair<std::string, std::string>> sent{
      {"alice", "before the restart " + randomLetters(8)}};
  forward(sent[0].first, sent[0].second);
  expectDecryptsTo(relayEventsSeenBy(reader), sent);
  std::optional<DeviceIdentity> published = reader.identityOf(relayAccount.userId, kRelayDevice);
  ASSERT_TRUE(published);
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitExit(kHomeserverBound));

  RelayProcess& second = startRelay(/*logsIn=*/false);
  ASSERT_TRUE(announcesEncryption(second));
  sent.emplace_back("bob", "after the restart " + randomLetters(8));
  forward(sent[1].first, sent[1].second);
  std::vector<ReaderEvent> events = relayEventsSeenBy(reader);
  expectDecryptsTo(events, sent);
  for (const ReaderEvent& event : events) {
    if (event.decrypted) {
      EXPECT_EQ(event.decrypted->senderCurve25519, published->curve25519);
    }
  }
  EXPECT_EQ(reader.identityOf(relayAccount.userId, kRelayDevice), published);
  EXPECT_EQ(relayDevices(), std::vector<std::string>{kRelayDevice});
  EXPECT_EQ(savedDeviceId(), kRelayDevice);
  EXPECT_EQ(reader.roomKeyRequestsSent(), 0);
}

TEST_F(EncryptedRoom, AReaderWhoJoinsLaterReadsWhatFollowsItsJoin) {
  prepareRoom({.encrypted = true, .historyVisibility = "joined"}, kRelayDevice);
  RelayProcess& relay = startRelay(/*logsIn=*/true);
  ASSERT_TRUE(announcesEncryption(relay));
  forward("alice", "before anyone read " + randomLetters(8));

  MatrixAccount latecomer = server->registerUser("latecomer");
  MatrixReaderProcess& reader = startReader(latecomer, "LATECOMER");
  ASSERT_TRUE(relayHasSynced());
  std::vector<std::pair<std::string, std::string>> sent{
      {"bob", "after the join " + randomLetters(8)}};
  forward(sent[0].first, sent[0].second);

  // With "joined" the earlier message is not the latecomer's to see at all.
  expectDecryptsTo(relayEventsSeenBy(reader), sent);
}

TEST_F(EncryptedRoom, ASecondDeviceOfAReaderReceivesWhatFollows) {
  prepareRoom({.encrypted = true}, kRelayDevice);
  MatrixAccount account = server->registerUser("reader");
  MatrixReaderProcess& first = startReader(account, "FIRSTDEVICE");
  RelayProcess& relay = startRelay(/*logsIn=*/true);
  ASSERT_TRUE(announcesEncryption(relay));
  std::vector<std::pair<std::string, std::string>> sent{
      {"alice", "to the first device " + randomLetters(8)}};
  forward(sent[0].first, sent[0].second);

  MatrixReaderProcess& second = startReader(account, "SECONDDEVICE", /*joins=*/false);
  ASSERT_TRUE(relayHasSynced());
  sent.emplace_back("bob", "to both devices " + randomLetters(8));
  forward(sent[1].first, sent[1].second);

  expectDecryptsTo(relayEventsSeenBy(first), sent);
  std::vector<ReaderEvent> seenBySecond = relayEventsSeenBy(second);
  ASSERT_EQ(seenBySecond.size(), 2u);
  expectDecryptsTo({seenBySecond[1]}, {sent[1]});
}

TEST_F(EncryptedRoom, ADamagedCryptoStateEndsTheRelayAndLeavesItsPublishedDevice) {
  prepareRoom({.encrypted = true}, kRelayDevice);
  RelayProcess& first = startRelay(/*logsIn=*/true);
  ASSERT_TRUE(announcesEncryption(first));
  forward("alice", "with no reader yet");
  std::optional<DeviceIdentity> published = publishedRelayKeys();
  ASSERT_TRUE(published) << first.stderrText();
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitExit(kHomeserverBound));
  std::string state = fileOf(workingFile(kCryptoFileName));
  ASSERT_FALSE(state.empty());
  std::string session = fileOf(workingFile(kMatrixSessionFileName));

  const struct {
    const char* name;
    std::string content;
  } damages[] = {
      {"cut in half", state.substr(0, state.size() / 2)},
      {"not JSON", "\x01\x02 not the relay's state \xff"},
      {"empty", ""},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    dir.write(kCryptoFileName, damage.content);
    ::chmod(workingFile(kCryptoFileName).c_str(), 0600);
    RelayProcess& run = startRelay(/*logsIn=*/false);
    std::optional<ProcessEnd> end = run.waitExit(kHomeserverBound);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->exitCode, 1);
    std::string err = run.stderrText();
    EXPECT_TRUE(std::regex_match(err, kLogLine)) << err;
    EXPECT_NE(err.find(kCryptoFileName), std::string::npos) << err;
    // Before the Matrix login: the session is as it was, no token shown.
    EXPECT_EQ(run.stdoutText().find("matrix token"), std::string::npos) << run.stdoutText();
    EXPECT_EQ(fileOf(workingFile(kMatrixSessionFileName)), session);
    EXPECT_EQ(admin->deviceIdentity(relayAccount.userId, kRelayDevice), published);
  }
  EXPECT_EQ(relayDevices(), std::vector<std::string>{kRelayDevice});
}

TEST_F(EncryptedRoom, WithoutADeviceIdTheRelayEndsInOneLineNamingIt) {
  prepareRoom({.encrypted = true});
  RelayProcess& relay = startRelay(/*logsIn=*/true);
  std::optional<ProcessEnd> end = relay.waitExit(kHomeserverBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  std::string err = relay.stderrText();
  EXPECT_TRUE(std::regex_match(err, kLogLine)) << err;
  EXPECT_NE(err.find("device_id"), std::string::npos) << err;
  EXPECT_EQ(relay.stdoutText().find("sending as device"), std::string::npos);
}

}  // namespace
