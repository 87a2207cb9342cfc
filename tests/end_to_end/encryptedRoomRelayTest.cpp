// The built relay end to end in an end-to-end encrypted room, in the
// dm_events intake (and the user stream, which refuses one), against the
// stand-in homeserver's encrypted mode and the stand-in X API. Reader devices
// of the Matrix crypto package decrypt what the relay sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeTwitter.h"
#include "fakeXApi.h"
#include "matrixCryptoHelper.h"
#include "matrixCryptoState.h"
#include "platform/decimalNumber.h"
#include "readerDevice.h"
#include "relayProcess.h"
#include "twitterDmEvents.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The longest a single wait for a forward, a sync or an exit may take. The ASSERT around such a
// wait stops the test when the time runs out, so a relay that hangs shows up as a failure and not
// as a stuck run.
constexpr auto kBound = 30s;
// The expected texts and key names below spell this id out, as in "curve25519:WRENRELAY", so a
// change here has to be made in those literals too.
constexpr const char* kDevice = "WRENRELAY";
constexpr const char* kReader = "@reader:localhost";
// Printed on standard output when the room is already encrypted at the start. A room that turns
// encryption on later is announced on standard error instead, in other words.
const std::string kEncryptedLine =
    "the room is end-to-end encrypted: sending as device WRENRELAY\n";
// Starts with "; " because it follows the problem found in the file. The missing-file test, whose
// message ends in a colon, drops those two characters with substr(2).
const std::string kRestoreAdvice =
    "; restore it from a backup; a new crypto device in its place would be one the room's "
    "readers must trust again: to start one anyway, remove the file and set a new device_id\n";

// A file that cannot be opened gives an empty string, not an error. isGoneOrZombie relies on that
// for a process whose /proc entry has vanished.
std::string fileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// A process that has ended but was not yet reaped still has its /proc entry, so state Z counts as
// ended. In "1234 (node) Z 1" the state stands two characters after the closing parenthesis. The
// last one is looked for because the command name may itself hold parentheses or spaces.
bool isGoneOrZombie(pid_t pid) {
  std::string stat = fileText("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

// The device keys an upload published, null when it had none.
std::vector<Json> publishedDeviceKeys(const std::vector<KeysUpload>& uploads) {
  std::vector<Json> keys;
  for (const KeysUpload& upload : uploads) {
    // An upload without device keys publishes no identity. The size of the result is therefore the
    // number of times an identity was published, which the tests compare with 1.
    if (!upload.deviceKeys.is_null()) keys.push_back(upload.deviceKeys);
  }
  return keys;
}

// The relay is not started by the fixture. A test first sets up the room, its members and the
// waiting messages, then calls start(), so that it decides what the relay finds. A config file
// written again before start() replaces the one from SetUp.
class EncryptedRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    MatrixSettings settings = matrixSettingsFor(homeserver);
    settings.deviceId = kDevice;
    writeMatrixConfig(dir, settings);
    writeTwitterConfig(dir, twitterSettingsFor(api));
    // The cursor stands at a message that exists already, so the relay has a place to go on from.
    // The first message a test adds is then the first forward, event 0 on the homeserver.
    writeCursor(api.addMessage("alice", "already forwarded"));
  }
  void TearDown() override {
    std::vector<std::string> secrets = standinSecretsOf(homeserver, api.keys());
    // The crypto store is a secret too.
    std::optional<MatrixCryptoState> state = cryptoStateIn(fileText(cryptoPath()));
    if (state) secrets.push_back(state->store);
    expectQuietRuns(runs, secrets);
  }

  RelayProcess& start() {
    // Held by pointer, so the reference given out stays valid when a second start() makes the
    // vector grow. A relay that has ended stays in the list, and its output can still be read
    // afterwards.
    runs.push_back(std::make_unique<RelayProcess>(dir.path()));
    return *runs.back();
  }
  void writeCursor(const std::string& eventId) const {
    // The id must be a decimal number: the parsed value is dereferenced without a check.
    dir.write(kCursorFileName, cursorFileText({*decimalUint64(eventId), std::nullopt}));
  }
  std::filesystem::path cryptoPath() const { return dir.path() / kMatrixCryptoFileName; }

  // A reader device of `kReader` in the room, its keys on the server.
  std::unique_ptr<ReaderDevice> addReader(const std::string& deviceId) {
    auto reader = std::make_unique<ReaderDevice>(kReader, deviceId);
    EXPECT_EQ(reader->failed(), "");
    // This puts the keys on the server but does not make the user a member. Tests call addMember
    // themselves, before or after, since the moment each of the two becomes known is part of what
    // they check.
    homeserver.addDevice(kReader, reader->keysUpload());
    return reader;
  }
  // What `reader` reads of event `index`, after taking its to-device messages.
  Json readerSees(ReaderDevice& reader, size_t index) {
    // The full list of to-device messages is handed over on every call, not just the new ones. A
    // room key sent at any time before the call is thus available, whichever event is asked for.
    reader.receive(homeserver.toDeviceSends(), homeserver.botUserId());
    return reader.decrypt(homeserver.events().at(index), homeserver.botUserId());
  }
  // No request the homeserver got holds `text`.
  void expectNowhere(const std::string& text) {
    // Goes through every kind of request, key uploads and syncs included, not just the room
    // events. The search is for the raw text, so it must hold no character that JSON would escape,
    // such as a quote.
    for (const RecordedRequest& request : homeserver.requests()) {
      EXPECT_EQ(request.body.find(text), std::string::npos) << request.target;
      EXPECT_EQ(request.target.find(text), std::string::npos) << request.target;
    }
  }

  // Members are destroyed in reverse order: the relay processes go first, while the servers they
  // talk to and the directory they write in still exist. Keep `runs` last.
  TempDir dir;
  FakeHomeserver homeserver;
  FakeXApi api;
  std::vector<std::unique_ptr<RelayProcess>> runs;
};

TEST_F(EncryptedRoom, EveryForwardIsEncryptedForTheReadersAndARestartKeepsTheDevice) {
  homeserver.encryptRoom();
  homeserver.addMember(kReader);
  std::unique_ptr<ReaderDevice> reader = addReader("READER1");
  // Both messages wait before the start, so the relay has to set up its device and share the room
  // key before its very first forward.
  api.addMessage("gina", "the first secret");
  api.addMessage("hal", "the second secret");
  RelayProcess& first = start();
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << first.stderrText();
  // One search for the joined text checks the place of the line as well: right after the token
  // line and right before the twitter heading.
  EXPECT_NE(first.stdoutText().find("matrix token: " + cyan("********") + "\n" + kEncryptedLine +
                                    purple("------twitter------")),
            std::string::npos)
      << first.stdoutText();
  std::vector<Json> published = publishedDeviceKeys(homeserver.keysUploads());
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["device_id"], kDevice);
  EXPECT_EQ(published[0]["user_id"], homeserver.botUserId());
  std::optional<MatrixCryptoState> saved = cryptoStateIn(fileText(cryptoPath()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->deviceId, kDevice);
  // The public keys on the server must be those in the file. Otherwise a restart from the file
  // would speak for a device the readers do not know.
  EXPECT_EQ(published[0]["keys"]["curve25519:WRENRELAY"], saved->curve25519);
  EXPECT_EQ(published[0]["keys"]["ed25519:WRENRELAY"], saved->ed25519);
  struct stat status {};
  ASSERT_EQ(::stat(cryptoPath().c_str(), &status), 0);
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so exactly owner
  // read and write passes.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // The crypto helper is the relay's one child, with nothing secret on its
  // command line, and it ends with the relay.
  std::optional<pid_t> helper = liveChildOf(first.pid());
  // The pid has to be taken while the relay runs, because the helper is found as its child. The
  // number is kept for the check after the exit.
  ASSERT_TRUE(helper);
  std::string procDir = "/proc/" + std::to_string(*helper);
  EXPECT_NE(fileText(procDir + "/cmdline").find("matrix-crypto-helper/helper.mjs"),
            std::string::npos);
  expectNoSecrets(fileText(procDir + "/cmdline"), {homeserver.account().password, saved->store},
                  "the helper's command line");
  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitExit(kBound));
  bool gone = false;
  // Up to 500 looks 10 ms apart, about five seconds. The helper may end slightly after the relay,
  // so a single look right after waitExit could come too early.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = isGoneOrZombie(*helper);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the crypto helper " << *helper << " outlived the relay";

  // The same device after the restart: no new identity on the server.
  api.addMessage("gina", "the third secret");
  RelayProcess& second = start();
  ASSERT_TRUE(homeserver.waitForEvents(3, kBound)) << second.stderrText();
  EXPECT_NE(second.stdoutText().find(kEncryptedLine), std::string::npos) << second.stdoutText();
  // The list covers both runs, so a size of 1 means the second run published no identity of its
  // own.
  EXPECT_EQ(publishedDeviceKeys(homeserver.keysUploads()).size(), 1u);
  EXPECT_EQ(homeserver.deviceKeysOf(homeserver.botUserId(), kDevice), published[0]);
  std::optional<MatrixCryptoState> resaved = cryptoStateIn(fileText(cryptoPath()));
  ASSERT_TRUE(resaved);
  EXPECT_EQ(resaved->curve25519, saved->curve25519);
  EXPECT_EQ(resaved->ed25519, saved->ed25519);

  const char* texts[][2] = {
      {"gina", "the first secret"}, {"hal", "the second secret"}, {"gina", "the third secret"}};
  std::vector<DeliveredEvent> events = homeserver.events();
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, "m.room.encrypted") << i;
    EXPECT_EQ(Json::parse(events[i].request.body)["algorithm"], "m.megolm.v1.aes-sha2") << i;
    // The one reader decrypts events from both runs, which shows that the restarted relay's
    // messages are readable to a device that met it before the restart.
    Json read = readerSees(*reader, i);
    EXPECT_EQ(read["type"], "m.room.message") << read;
    // The whole content is compared, so an additional member inside the encrypted event would fail
    // here too.
    EXPECT_EQ(read["content"],
              Json({{"body", forwardedBody(texts[i][0], texts[i][1])}, {"msgtype", "m.text"}}))
        << read;
    expectNowhere(texts[i][1]);
  }
  EXPECT_EQ(first.stderrText(), "");
  EXPECT_EQ(second.stderrText(), "");
}

TEST_F(EncryptedRoom, AKilledCryptoHelperIsStartedAgainOnTheSameDeviceWithOneLine) {
  homeserver.encryptRoom();
  homeserver.addMember(kReader);
  std::unique_ptr<ReaderDevice> reader = addReader("READER1");
  api.addMessage("gina", "before the kill");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  ASSERT_TRUE(helper);
  ::kill(*helper, SIGKILL);
  // Added only after the kill, so this forward cannot have been encrypted by the first helper.
  api.addMessage("gina", "after the kill");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  std::string log = relay.stderrText();
  EXPECT_TRUE(log.ends_with(" the Matrix crypto helper is not running; starting it again\n"))
      << log;
  // With the ends_with check above, a single newline means that this line is the whole log: the
  // restart is reported once and nothing else is.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  std::optional<pid_t> again = liveChildOf(relay.pid());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *helper);
  // The same device and the same room key: the reader needs nothing new.
  EXPECT_EQ(publishedDeviceKeys(homeserver.keysUploads()).size(), 1u);
  for (size_t i = 0; i < 2; ++i) {
    Json read = readerSees(*reader, i);
    EXPECT_EQ(read["content"]["body"],
              forwardedBody("gina", i == 0 ? "before the kill" : "after the kill"))
        << read;
  }
}

TEST_F(EncryptedRoom, ARelayKilledWhileItsNewKeysGoUpKeepsTheirDevice) {
  homeserver.encryptRoom();
  homeserver.addMember(kReader);
  std::unique_ptr<ReaderDevice> reader = addReader("READER1");
  // Far longer than the 10 ms between the looks below, so the relay is still waiting for its
  // answer when it is killed.
  homeserver.delayKeysUploadAnswers(20s);
  RelayProcess& first = start();
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (homeserver.keysUploads().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(homeserver.keysUploads().size(), 1u) << first.stderrText();
  Json published = homeserver.keysUploads()[0].deviceKeys;
  // SIGKILL leaves the relay no chance to save anything on its way out. The second run can only
  // know the device if its state was on disk before the upload was sent.
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit(kBound));

  // Must come before the second start, or that relay's upload would be held up for 20 seconds as
  // well.
  homeserver.delayKeysUploadAnswers(0ms);
  api.addMessage("gina", "from the same device");
  RelayProcess& second = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << second.stderrText();
  EXPECT_EQ(second.stderrText(), "");
  // The keys on the server are still the ones that went up first.
  EXPECT_EQ(homeserver.deviceKeysOf(homeserver.botUserId(), kDevice), published);
  // The second run never saw an answer to the first upload, so it may send its device keys again.
  // That is allowed as long as they are identical.
  for (const Json& keys : publishedDeviceKeys(homeserver.keysUploads())) {
    EXPECT_EQ(keys, published);
  }
  Json read = readerSees(*reader, 0);
  EXPECT_EQ(read["content"]["body"], forwardedBody("gina", "from the same device")) << read;
}

// What /sync says changes who gets the room key: a member who joins, a
// member's new device.
TEST_F(EncryptedRoom, ANewMemberAndANewDeviceGetTheRoomKeyOnceSyncNamesThem) {
  homeserver.encryptRoom();
  api.addMessage("gina", "before anyone");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // With no reader in the room there is nobody to send a key to. The sends that follow are
  // therefore due to what sync reports later.
  EXPECT_TRUE(homeserver.toDeviceSends().empty());

  std::unique_ptr<ReaderDevice> phone = addReader("PHONE");
  homeserver.addMember(kReader);
  // The message is added only once the relay has taken the sync with the new member. Added
  // earlier, it could be encrypted for the old member list and the test would depend on timing.
  ASSERT_TRUE(homeserver.waitUntilSyncTaken(kBound)) << relay.stderrText();
  api.addMessage("gina", "before the laptop");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();

  std::unique_ptr<ReaderDevice> laptop = addReader("LAPTOP");
  homeserver.announceDeviceChange(kReader);
  ASSERT_TRUE(homeserver.waitUntilSyncTaken(kBound)) << relay.stderrText();
  api.addMessage("gina", "after the laptop");
  ASSERT_TRUE(homeserver.waitForEvents(3, kBound)) << relay.stderrText();

  EXPECT_EQ(readerSees(*phone, 1)["content"]["body"], forwardedBody("gina", "before the laptop"));
  // The phone has to read this event as well: serving the laptop must not leave out a device that
  // already had a key.
  for (ReaderDevice* reader : {phone.get(), laptop.get()}) {
    Json read = readerSees(*reader, 2);
    EXPECT_EQ(read["content"]["body"], forwardedBody("gina", "after the laptop"))
        << reader->deviceId() << ": " << read;
  }
  EXPECT_EQ(relay.stderrText(), "");
}

TEST_F(EncryptedRoom, AnIdleRelayHoldsOneLongPollAndLeavesItsStateFileAlone) {
  homeserver.encryptRoom();
  // Lets an idle long-poll end after a tenth of a second, so that several of them fit into a short
  // test.
  homeserver.limitLongPolls(100ms);
  api.addMessage("gina", "then nothing");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // Past the first long-polls, which tell the device its key counts.
  auto syncsPast = [&](size_t count) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (homeserver.syncRequests().size() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return homeserver.syncRequests().size() >= count;
  };
  ASSERT_TRUE(syncsPast(homeserver.syncRequests().size() + 2)) << relay.stderrText();
  struct stat before {};
  ASSERT_EQ(::stat(cryptoPath().c_str(), &before), 0);
  std::string saved = fileText(cryptoPath());
  // Three long-polls that end with nothing new.
  ASSERT_TRUE(syncsPast(homeserver.syncRequests().size() + 3)) << relay.stderrText();
  struct stat after {};
  ASSERT_EQ(::stat(cryptoPath().c_str(), &after), 0);
  // A file replaced by a new one gets another inode even if its content is the same, which the
  // comparison of the text below would not notice.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was written again";
  // Compared, not printed: it holds the crypto store.
  EXPECT_TRUE(fileText(cryptoPath()) == saved) << "the file changed";
  EXPECT_EQ(homeserver.mostSyncsAtOnce(), 1);
  // Nor do long-polls that leave the key counts out: they are not zero.
  size_t uploads = homeserver.keysUploads().size();
  homeserver.omitKeyCounts();
  ASSERT_TRUE(syncsPast(homeserver.syncRequests().size() + 3)) << relay.stderrText();
  EXPECT_EQ(homeserver.keysUploads().size(), uploads) << "keys were uploaded for counts not given";
  EXPECT_TRUE(fileText(cryptoPath()) == saved) << "the file changed";

  // What comes next is still taken.
  std::unique_ptr<ReaderDevice> reader = addReader("READER1");
  homeserver.addMember(kReader);
  ASSERT_TRUE(homeserver.waitUntilSyncTaken(kBound)) << relay.stderrText();
  api.addMessage("gina", "after the pause");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(readerSees(*reader, 1)["content"]["body"], forwardedBody("gina", "after the pause"));
  EXPECT_EQ(relay.stderrText(), "");
}

TEST_F(EncryptedRoom, ATokenThatDiesWhileKeysAreDueIsReplacedByALogin) {
  homeserver.encryptRoom();
  homeserver.addMember(kReader);
  std::unique_ptr<ReaderDevice> phone = addReader("PHONE");
  api.addMessage("gina", "before the laptop");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // The next forward must claim a key for the new device first.
  std::unique_ptr<ReaderDevice> laptop = addReader("LAPTOP");
  homeserver.announceDeviceChange(kReader);
  ASSERT_TRUE(homeserver.waitUntilSyncTaken(kBound)) << relay.stderrText();
  // Expired only after the sync with the new device was taken, so the relay already knows it must
  // claim a key. The claim is then the request that meets the dead token, as the log line at the
  // end shows.
  homeserver.expireToken(true);
  api.addMessage("gina", "after the login");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  Json read = readerSees(*laptop, 1);
  EXPECT_EQ(read["content"]["body"], forwardedBody("gina", "after the login")) << read;
  std::vector<std::string> devices = homeserver.loginDeviceIds();
  // One login at the start and one after the 401, both naming the same device. A login without the
  // id could leave the new token tied to another device than the keys.
  EXPECT_EQ(devices, std::vector<std::string>(2, kDevice));
  EXPECT_EQ(publishedDeviceKeys(homeserver.keysUploads()).size(), 1u);
  EXPECT_EQ(logMessages(relay.stderrText()),
            "POST " + homeserver.baseUrl() +
                "/_matrix/client/r0/keys/claim: status 401 M_UNKNOWN_TOKEN; logging in again\n");
}

TEST_F(EncryptedRoom, APlainRoomGetsPlainEventsUntilSyncSaysItTurnedEncryptionOn) {
  homeserver.addMember(kReader);
  std::unique_ptr<ReaderDevice> reader = addReader("READER1");
  api.addMessage("gina", "still in plain text");
  RelayProcess& relay = start();
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  // Byte for byte the event of a relay that knows no encryption.
  DeliveredEvent plain = homeserver.events()[0];
  EXPECT_EQ(plain.type, "m.room.message");
  EXPECT_EQ(plain.request.body,
            "{\n\t\t\"body\":\"[NEW DM] - at Mon Dec 21 09:00:00 +0000 2026\\n@gina: still in "
            "plain text\",\n\t\t\"msgtype\":\"m.text\"\n\t}");
  EXPECT_EQ(relay.stdoutText().find("end-to-end"), std::string::npos) << relay.stdoutText();
  // Until the room is encrypted the relay leaves no trace of a crypto device, neither on the
  // server nor on disk, even though a device_id is configured.
  EXPECT_TRUE(homeserver.keysUploads().empty());
  EXPECT_FALSE(std::filesystem::exists(cryptoPath()));

  homeserver.encryptRoom();
  // Without this wait the next message could still be forwarded in plain text, since the relay
  // learns of the change from sync alone.
  ASSERT_TRUE(homeserver.waitUntilSyncTaken(kBound)) << relay.stderrText();
  api.addMessage("gina", "now encrypted");
  ASSERT_TRUE(homeserver.waitForEvents(2, kBound)) << relay.stderrText();
  EXPECT_EQ(homeserver.events()[1].type, "m.room.encrypted");
  Json read = readerSees(*reader, 1);
  EXPECT_EQ(read["content"]["body"], forwardedBody("gina", "now encrypted")) << read;
  expectNowhere("now encrypted");
  EXPECT_EQ(publishedDeviceKeys(homeserver.keysUploads()).size(), 1u);
  EXPECT_TRUE(cryptoStateIn(fileText(cryptoPath())));
  EXPECT_EQ(logMessages(relay.stderrText()),
            "the room turned end-to-end encryption on: sending as device WRENRELAY\n");
}

TEST_F(EncryptedRoom, WithoutADeviceIdNothingIsPosted) {
  // Replaces the config from SetUp, which names a device, with one that does not.
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  homeserver.encryptRoom();
  api.addMessage("gina", "never in plain text");
  RelayProcess& relay = start();
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_EQ(logMessages(relay.stderrText()),
            "the room is end-to-end encrypted, and matrixConfig.json sets no device_id: set one "
            "(for example \"WRENRELAY\") so that the relay can encrypt; it posts nothing in plain "
            "text there\n");
  // Attempts are counted, not just delivered events, so a send that was turned down would show up
  // too.
  EXPECT_EQ(homeserver.sendAttempts(), 0);
  EXPECT_TRUE(homeserver.keysUploads().empty());
  EXPECT_FALSE(std::filesystem::exists(cryptoPath()));
  // The relay ends before it asks for messages, so the waiting one is not taken and lost.
  EXPECT_TRUE(api.dmEventsRequests().empty());
}

TEST_F(EncryptedRoom, AMissingStateFileIsNoNewDeviceWhenTheServerHoldsTheDevicesKeys) {
  homeserver.encryptRoom();
  // Published by an earlier install whose matrixCrypto.json is gone.
  ReaderDevice earlier(homeserver.botUserId(), kDevice);
  ASSERT_EQ(earlier.failed(), "");
  homeserver.addDevice(homeserver.botUserId(), earlier.keysUpload());
  api.addMessage("gina", "not for a new identity");
  RelayProcess& relay = start();
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_EQ(logMessages(relay.stderrText()),
            "matrixCrypto.json is missing, and the homeserver already holds keys for device "
            "WRENRELAY: " +
                kRestoreAdvice.substr(2));
  EXPECT_TRUE(homeserver.keysUploads().empty());
  // The earlier keys must still be in place, so that restoring the backup gives back a device the
  // readers already trust.
  EXPECT_EQ(homeserver.deviceKeysOf(homeserver.botUserId(), kDevice),
            earlier.keysUpload()["device_keys"]);
  EXPECT_EQ(homeserver.sendAttempts(), 0);
  EXPECT_FALSE(std::filesystem::exists(cryptoPath()));
}

// Crypto states made by the relay's own helper, for the damaged-file table.
struct MadeState {
  // Only meaningful when `failure` is empty.
  MatrixCryptoState state;
  std::string failure;
};

// Each call starts a helper of its own and passes no saved store, so two calls give two unrelated
// identities. The table needs that to mix the parts of one state with those of another.
MadeState madeState(const std::string& deviceId) {
  MatrixCryptoHelper helper;
  if (std::optional<std::string> failure =
          helper.start(WRENRELAY_SOURCE_DIR "/matrix-crypto-helper/helper.mjs")) {
    return {{}, *failure};
  }
  CryptoOpened opened = helper.open("@bot:localhost", deviceId, std::nullopt);
  CryptoSaved saved = helper.save();
  if (!opened.failure.empty() || !saved.store) return {{}, opened.failure + saved.failure};
  // Filled by position, so the values must follow the order of the fields in MatrixCryptoState.
  return {{"@bot:localhost", deviceId, opened.identity.curve25519, opened.identity.ed25519, "s1",
           *saved.store},
          {}};
}

TEST_F(EncryptedRoom, ADamagedStateFileEndsTheRelayBeforeTheLogin) {
  homeserver.encryptRoom();
  MadeState mine = madeState(kDevice);
  MadeState other = madeState("OTHERDEV");
  ASSERT_EQ(mine.failure + other.failure, "");
  Json whole = Json::parse(cryptoStateText(mine.state));
  Json memberMissing = whole;
  memberMissing.erase("ed25519");
  MatrixCryptoState notASnapshot = mine.state;
  notASnapshot.store = "bm90IGEgc25hcHNob3Q=";
  MatrixCryptoState otherStore = other.state;
  // The store is still that of OTHERDEV, but the file now names the configured device. This gets
  // it past the device id check, so the mismatch has to be found in the store itself.
  otherStore.deviceId = kDevice;
  MatrixCryptoState otherKeys = mine.state;
  // Only the key named in the file is swapped. The store is intact and belongs to the right
  // device, so it opens, and the comparison of identity keys has to catch the difference.
  otherKeys.curve25519 = other.state.curve25519;
  struct {
    const char* damage;
    std::string content;
    std::string problem;
  } cases[] = {
      {"not JSON", "{\"user_id\": \"@bot:localhost\", ", "not the relay's crypto state"},
      {"a member missing", memberMissing.dump(), "not the relay's crypto state"},
      {"a store that is not a snapshot", cryptoStateText(notASnapshot),
       "its crypto store cannot be read"},
      {"another device's file", cryptoStateText(other.state),
       "its crypto device OTHERDEV is not the device_id WRENRELAY that matrixConfig.json names"},
      {"another device's store", cryptoStateText(otherStore),
       "its crypto store belongs to another device or cannot be opened"},
      {"identity keys not the store's", cryptoStateText(otherKeys),
       "its crypto store holds other identity keys than the file names"},
  };
  api.addMessage("gina", "held");
  // Every case runs a new relay on the same directory, with only the state file replaced, so each
  // message can be put down to that file alone.
  for (const auto& c : cases) {
    dir.write(kMatrixCryptoFileName, c.content);
    RelayProcess& relay = start();
    std::optional<ProcessEnd> end = relay.waitExit(kBound);
    ASSERT_TRUE(end) << c.damage;
    EXPECT_EQ(end->exitCode, 1) << c.damage;
    EXPECT_EQ(logMessages(relay.stderrText()), "matrixCrypto.json: " + c.problem + kRestoreAdvice)
        << c.damage;
    // The damaged file must be left as it was found: the relay neither repairs it nor puts a new
    // device in its place.
    EXPECT_EQ(fileText(cryptoPath()), c.content) << c.damage;
  }
  // Not even a login.
  EXPECT_EQ(homeserver.requests().size(), 0u);
}

// Stands outside the fixture because its config points at the user stream's server instead of the
// X API. It therefore has no TearDown and checks the output for secrets itself at the end.
TEST(EncryptedRoomUserStream, IsRefusedWithOneLineAndNothingPosted) {
  TempDir dir;
  FakeHomeserver homeserver;
  FakeTwitter twitter;
  MatrixSettings settings = matrixSettingsFor(homeserver);
  settings.deviceId = kDevice;
  writeMatrixConfig(dir, settings);
  writeTwitterConfig(dir, twitterSettingsFor(twitter));
  homeserver.encryptRoom();
  // Declared after the servers and the directory, so it is destroyed before them.
  RelayProcess relay(dir.path());
  std::optional<ProcessEnd> end = relay.waitExit(kBound);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->exitCode, 1);
  EXPECT_EQ(logMessages(relay.stderrText()),
            "the room is end-to-end encrypted, and the user stream keeps no state to hold the "
            "room's keys: use the x_chat or dm_events intake; the relay posts nothing in plain "
            "text there\n");
  EXPECT_EQ(homeserver.sendAttempts(), 0);
  EXPECT_TRUE(homeserver.keysUploads().empty());
  // The refusal comes before the stream is opened, so no message is received that could not be
  // forwarded.
  EXPECT_TRUE(twitter.streamRequests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kMatrixCryptoFileName));
  std::vector<std::string> secrets = standinSecretsOf(homeserver, twitter.keys());
  expectNoSecrets(relay.stdoutText(), secrets, "standard output");
  expectNoSecrets(relay.stderrText(), secrets, "standard error");
}

}  // namespace
