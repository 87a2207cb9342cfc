// The built relay end to end with X Chat attachments: files encrypted with
// X's Chat XDK by the people the stand-in plays, downloaded, opened in the
// helper and uploaded to the stand-in homeserver, then sent as media events.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "consoleText.h"
#include "fakeHomeserver.h"
#include "fakeXChatApi.h"
#include "platform/base64.h"
#include "relayProcess.h"
#include "twitter_api/twitterTime.h"
#include "xChatCursor.h"
#include "xChatRelayFixture.h"

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// The longest time for one wait: the loops return as soon as their condition holds, so only a
// failing test takes 20 s.
constexpr auto kBound = 20s;
// 204800 bytes. The value must lie between the 150000 bytes of kCutShort's file and the 307200
// bytes of kOverLimit's, so that the first is downloaded and the second is not.
constexpr std::uint64_t kUploadLimit = 200 * 1024;

// Each value is the step's position in the list sharedWorld() gives to script(); eventOfStep() and
// releaseThrough() take it as a number, so a new step goes to the same place in both.
enum Step {
  kPhoto,
  kVoiceNote,
  kPdf,
  kTwoFiles,
  kLink,
  kOverLimit,
  kNotAuthentic,
  kCutShort,
  kUnavailableOnce,
  kUnsafeName,
};

// The room should get the last path component without its three control bytes: 0x01, 0x1b and 0x7f
// drop out and pass[31mwd.pdf is left. A hex escape runs on while hex digits follow; here s, [ and
// the dot end each one after two digits.
const std::string kUnsafeFilename = "../../etc/pa\x01ss\x1b[31mwd\x7f.pdf";

Json message(std::string text, Json attachments) {
  return xChatStep("message", "1000-2001", "2001", {{"text", text}, {"attachments", attachments}});
}

// A member of `more` is added or replaces one of the same name. An image scripted without width
// and height gets them when the world is built: l.png is expected as 640 by 480.
Json file(std::string kind, std::string filename, Json more = Json::object()) {
  Json entry{{"kind", kind}, {"filename", filename}};
  entry.update(more);
  return entry;
}

// The relay passes over what was written before its first start, so the events are dated ten
// minutes (600000 ms) ahead. That lead has to cover every test that shares the world, because the
// dates are fixed when it is built.
Json script(std::vector<Json> steps) {
  return Json{{"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
              {"people", {{{"user_id", "2001"}, {"username", "alice"}}}},
              {"conversations", {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}}}},
              // After the relay's first start: every step is forwarded.
              {"start_msec", std::to_string(nowMsec() + 600000)},
              {"steps", steps}};
}

const Json& sharedWorld() {
  static const Json world = buildXChatWorld(script({
      message("a photo", {file("image", "beach.png", {{"width", 800}, {"height", 600}})}),
      message("", {file("audio", "voice.ogg")}),
      message("the report", {file("file", "report.pdf", {{"size", 30000}})}),
      message("two", {file("image", "a.png", {{"width", 32}, {"height", 16}}),
                      file("video", "b.mp4", {{"width", 1280}, {"height", 720}})}),
      message("see", {"url"}),
      message("too big", {file("video", "long.mp4", {{"size", 300 * 1024}})}),
      message("tampered", {file("image", "t.png")}),
      message("cut", {file("image", "c.png", {{"size", 150000}})}),
      message("later", {file("image", "l.png")}),
      message("unsafe", {file("file", kUnsafeFilename)}),
  }));
  return world;
}

// Text that is not base64 gives an empty string, so it shows up as a difference in the comparison
// and not as an exception.
std::string decoded(const Json& base64) {
  return base64Decode(base64.get<std::string>()).value_or(std::string());
}

// A media event as the room should get it.
struct ExpectedMedia {
  // Index into the step's media array. It also ends the transaction ID: the files of kTwoFiles go
  // out under the text's ID with -0 and -1 added.
  size_t place;
  std::string msgtype;
  std::string mimetype;
  std::string body;
  // Left unset, the info object must have no "w" or "h" at all; expectMedia() compares the whole
  // object, so an extra member fails too.
  std::optional<std::uint64_t> width{};
  std::optional<std::uint64_t> height{};
};

class XChatMediaRelay : public XChatRelayFixture {
 public:
  XChatMediaRelay() : XChatRelayFixture(sharedWorld(), sharedWorld()) {}

  void SetUp() override {
    XChatRelayFixture::SetUp();
    homeserver.setUploadLimit(kUploadLimit);
  }

  // Waits for the relay's first look at the conversation list.
  bool waitUntilPolling() const {
    // The request log is the sign to wait for, because the script has no message from before the
    // start whose sequence ID the cursor could show.
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const TwitterRequest& r : api.requests()) {
        if (r.request.path == "/2/chat/conversations") return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Waits until the cursor holds the conversation at the event of `step`.
  bool waitUntilHandled(int step) const {
    return XChatRelayFixture::waitUntilHandled({"1000-2001"}, step);
  }

  // An empty message still leaves "@alice: " with its trailing space, which is what kVoiceNote
  // expects ahead of its audio event.
  std::string textOf(int step, std::string_view message) const {
    return "[NEW DM] - at " +
           classicTwitterTimeOfMsec(
               eventOfStep(world, step)["created_at_msec"].get<std::string>()) +
           "\n@alice: " + std::string(message);
  }

  // The ciphertext the stand-in serves for the file at `place` of `step`.
  std::string ciphertextOf(int step, size_t place) const {
    return decoded(eventOfStep(world, step)["media"][place]["ciphertext"]);
  }

  // Compares one event with the file the world was built with. The event carries just a content
  // URI, so the upload under that URI is looked up in the homeserver's log and its bytes are held
  // against the plaintext; a correct event that points at the wrong upload fails.
  void expectMedia(const DeliveredEvent& event, int step, const ExpectedMedia& expected) const {
    SCOPED_TRACE("step " + std::to_string(step) + ", place " + std::to_string(expected.place));
    const Json& source = eventOfStep(world, step)["media"][expected.place];
    EXPECT_EQ(event.txnId, txnIdOf(step) + "-" + std::to_string(expected.place));
    EXPECT_EQ(event.msgtype, expected.msgtype);
    EXPECT_EQ(event.body, expected.body);
    Json info{{"mimetype", expected.mimetype}, {"size", source["size"]}};
    if (expected.width) info["w"] = *expected.width;
    if (expected.height) info["h"] = *expected.height;
    EXPECT_EQ(event.info, info);
    bool found = false;
    for (const UploadedMedia& upload : homeserver.uploads()) {
      if (upload.contentUri != event.url) continue;
      found = true;
      EXPECT_TRUE(upload.bytes == decoded(source["plaintext"])) << "the uploaded bytes differ";
      EXPECT_EQ(upload.contentType, expected.mimetype);
      EXPECT_EQ(upload.filename, expected.body);
    }
    EXPECT_TRUE(found) << event.url;
  }
};

// One relay goes through the whole table, so the rows must stand in the order of Step:
// releaseThrough() gives out everything up to the named step, and `seen` counts the events of the
// rows before. Each row must add exactly one text and its listed media, so a repeat or a stray
// event fails at its own row.
TEST_F(XChatMediaRelay, EachFileArrivesAsMediaAfterItsTextOrAsTheLineThatSaysWhy) {
  XChatMediaRelay& fixture = *this;
  const struct {
    int step;
    std::function<void()> fault;  // set up before the step is released
    std::string text;             // the message as the text event shows it
    std::vector<ExpectedMedia> media;
  } cases[] = {
      {kPhoto, {}, "a photo", {{0, "m.image", "image/png", "beach.png", 800, 600}}},
      {kVoiceNote, {}, "", {{0, "m.audio", "audio/ogg", "voice.ogg"}}},
      {kPdf, {}, "the report", {{0, "m.file", "application/pdf", "report.pdf"}}},
      {kTwoFiles,
       {},
       "two",
       {{0, "m.image", "image/png", "a.png", 32, 16},
        {1, "m.video", "video/mp4", "b.mp4", 1280, 720}}},
      {kLink, {}, "see\n[attachment: url]", {}},
      {kOverLimit,
       {},
       "too big\n[attachment: video, 300 KB, over the homeserver's 200 KB limit]",
       {}},
      {kNotAuthentic,
       [&fixture] {
         std::string tampered = fixture.ciphertextOf(kNotAuthentic, 0);
         // One flipped bit leaves the length as it was, so this file has to fail as not authentic
         // and get another line than kCutShort, whose last 100 bytes are missing.
         tampered[tampered.size() / 2] ^= 0x01;
         fixture.api.queueAnswers("/2/chat/media/", {answerWith(200, tampered, {})});
       },
       "tampered\n[attachment: image, could not be decrypted]",
       {}},
      {kCutShort,
       [&fixture] {
         std::string whole = fixture.ciphertextOf(kCutShort, 0);
         fixture.api.queueAnswers("/2/chat/media/",
                                  {answerWith(200, whole.substr(0, whole.size() - 100), {})});
       },
       "cut\n[attachment: image, was cut short]",
       {}},
      {kUnavailableOnce,
       [&fixture] {
         // A single 503: the next poll finds no queued answer and gets the file. The row still
         // demands one text and one image, so the second try must not show the text twice.
         fixture.api.queueAnswers("/2/chat/media/",
                                  {answerWith(503, R"({"title":"Service Unavailable"})")});
       },
       "later",
       {{0, "m.image", "image/png", "l.png", 640, 480}}},
      {kUnsafeName, {}, "unsafe", {{0, "m.file", "application/pdf", "pass[31mwd.pdf"}}},
  };
  RelayProcess& relay = start();
  ASSERT_TRUE(waitUntilPolling()) << relay.stderrText();
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("step " + std::to_string(c.step));
    // Queued before the release, or a poll between the two could fetch the undamaged file.
    if (c.fault) c.fault();
    api.releaseThrough(c.step);
    ASSERT_TRUE(waitUntilHandled(c.step)) << relay.stderrText();
    std::vector<DeliveredEvent> events = homeserver.events();
    ASSERT_EQ(events.size(), seen + 1 + c.media.size()) << relay.stderrText();
    EXPECT_EQ(events[seen].msgtype, "m.text");
    EXPECT_EQ(events[seen].txnId, txnIdOf(c.step));
    EXPECT_EQ(events[seen].body, textOf(c.step, c.text));
    for (size_t i = 0; i < c.media.size(); ++i) {
      expectMedia(events[seen + 1 + i], c.step, c.media[i]);
    }
    seen = events.size();
  }
  // Every upload made it into one event; the file over the limit was never
  // downloaded nor uploaded.
  EXPECT_EQ(homeserver.uploads().size(), 7u);
  // The media key is the last part of a download's path. kOverLimit must show no request, because
  // the size in the event is enough to refuse it; kUnavailableOnce must show two, the 503 and the
  // good one.
  size_t overLimitDownloads = 0;
  size_t unavailableDownloads = 0;
  for (const TwitterRequest& r : api.requests()) {
    std::string key = eventOfStep(world, kOverLimit)["media"][0]["media_hash_key"];
    if (r.request.path.ends_with("/" + key)) ++overLimitDownloads;
    key = eventOfStep(world, kUnavailableOnce)["media"][0]["media_hash_key"];
    if (r.request.path.ends_with("/" + key)) ++unavailableDownloads;
  }
  EXPECT_EQ(overLimitDownloads, 0u);
  EXPECT_EQ(unavailableDownloads, 2u);
  std::string err = logMessages(relay.stderrText());
  EXPECT_NE(err.find(": status 503; the message is tried again on the next poll\n"),
            std::string::npos)
      << err;
}

// The kill falls between two steps of one message: the file is uploaded, and the homeserver holds
// the media event unanswered. The second relay does the message again. Its transaction IDs come
// from the X event and not from the run, so the room ends up with one text and one image.
TEST_F(XChatMediaRelay, AKillBetweenTheUploadAndItsEventGivesEachEventOnceAfterTheRestart) {
  homeserver.holdMediaEvents(true);
  RelayProcess& first = start();
  ASSERT_TRUE(waitUntilPolling()) << first.stderrText();
  api.releaseThrough(kPhoto);
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (homeserver.heldMediaEvents() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(homeserver.heldMediaEvents(), 1) << first.stderrText();
  ASSERT_EQ(homeserver.uploads().size(), 1u);
  first.signal(SIGKILL);
  ASSERT_TRUE(first.waitExit(kBound));
  // Lifted before the second start, or its media event would be held as well and the cursor would
  // not reach kPhoto.
  homeserver.holdMediaEvents(false);

  RelayProcess& second = start();
  ASSERT_TRUE(waitUntilHandled(kPhoto)) << second.stderrText();
  std::vector<DeliveredEvent> events = homeserver.events();
  ASSERT_EQ(events.size(), 2u) << second.stderrText();
  EXPECT_EQ(events[0].txnId, txnIdOf(kPhoto));
  EXPECT_EQ(events[0].body, textOf(kPhoto, "a photo"));
  expectMedia(events[1], kPhoto, {0, "m.image", "image/png", "beach.png", 800, 600});
  // The file went up again: an upload has no transaction ID, and a second
  // copy in the media repository is harmless.
  EXPECT_EQ(homeserver.uploads().size(), 2u);
}

// Kilobytes of a /proc/<pid>/status line ("VmRSS", "VmHWM"); 0 when absent.
std::uint64_t statusKb(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(std::string(field) + ":")) {
      // For "VmRSS:   1234 kB" the substring begins after the colon; stoull skips the blanks and
      // stops before kB, which gives 1234.
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// One copy of one file at most, wherever it is: the relay and its helper
// together peak at no more than the file's size and 16 MB over what they
// hold idle.
TEST(XChatMediaMemory, AFiftyMegabyteFileGrowsTheRelayAndItsHelperByAtMostItsSizeAnd16MB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory in quarantine and adds its
  // shadow: the relay's resident size then measures the sanitizer.
  GTEST_SKIP() << "the memory bound is measured without sanitizers";
#endif
  constexpr std::uint64_t kFileBytes = 50ull * 1024 * 1024;
  const Json world =
      buildXChatWorld(script({message("first", Json::array()),
                              message("big", {file("file", "big.pdf", {{"size", kFileBytes}})})}));
  ASSERT_FALSE(world.is_null());
  TempDir dir;
  FakeHomeserver homeserver;
  homeserver.setUploadLimit(64ull * 1024 * 1024);
  FakeXChatApi api{world};
  writeMatrixConfig(dir, matrixSettingsFor(homeserver));
  writeTwitterConfig(dir, twitterSettingsFor(api));
  writeXChatKeyFile(dir, world);
  RelayProcess relay(dir.path());
  // Idle once a message has been decrypted and forwarded: the XDK's engine
  // has grown to what any decrypt needs.
  api.releaseThrough(0);
  ASSERT_TRUE(homeserver.waitForEvents(1, kBound)) << relay.stderrText();
  std::optional<pid_t> helper = liveChildOf(relay.pid());
  ASSERT_TRUE(helper);
  std::uint64_t relayIdleKb = statusKb(relay.pid(), "VmRSS");
  std::uint64_t idleKb = relayIdleKb + statusKb(*helper, "VmRSS");

  api.releaseThrough(1);
  ASSERT_TRUE(homeserver.waitForEvents(3, kBound)) << relay.stderrText();
  // VmHWM is the highest resident size a process has had, so it can be read after the transfer.
  // The two peaks need not fall together; their sum is at least the joint peak, which makes the
  // check stricter.
  std::uint64_t peakKb = statusKb(relay.pid(), "VmHWM") + statusKb(*helper, "VmHWM");
  std::vector<UploadedMedia> uploads = homeserver.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].bytes == decoded(eventOfStep(world, 1)["media"][0]["plaintext"]));
  EXPECT_EQ(homeserver.events()[2].msgtype, "m.file");
  // The bound is (52428800 + 16777216) / 1024 = 67584 kB over the idle sum, in the unit /proc
  // uses.
  EXPECT_LE(peakKb - idleKb, (kFileBytes + 16ull * 1024 * 1024) / 1024)
      << "idle " << idleKb << " kB, peak " << peakKb << " kB (the relay " << relayIdleKb << " to "
      << statusKb(relay.pid(), "VmHWM") << " kB)";
  std::vector<std::string> secrets = xChatSecretsOf(homeserver, api, world);
  expectNoSecrets(relay.stdoutText(), secrets, "standard output");
  expectNoSecrets(relay.stderrText(), secrets, "standard error");
}

}  // namespace
