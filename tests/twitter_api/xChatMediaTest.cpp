// X Chat files from the download to the plaintext: the stand-in serves a
// file the people it plays encrypted with the Chat XDK, the relay's wire
// hands it on in bounded pieces, and the real helper opens it piece by piece.
#include <gtest/gtest.h>

#include "fakeXChatApi.h"
#include "platform/base64.h"
#include "platform/childProcess.h"
#include "relayProcess.h"
#include "twitterConfigClient.h"
#include "twitter_api/xChatHelper.h"
#include "twitter_api/xChatMedia.h"

namespace {

using Json = nlohmann::json;

class MediaDownloadTest : public ::testing::Test {
 protected:
  static Json script() {
    // At 300000 bytes the photo is large enough to need several download pieces.
    Json photo{{"kind", "image"}, {"size", 300000}, {"width", 800}, {"height", 600}};
    return Json{{"account", {{"user_id", "1000"}, {"username", "relayowner"}}},
                {"people", {{{"user_id", "2001"}, {"username", "alice"}}}},
                {"conversations", {{{"id", "1000-2001"}, {"members", {"1000", "2001"}}}}},
                {"steps",
                 {{{"kind", "message"},
                   {"conversation", "1000-2001"},
                   {"sender", "2001"},
                   {"text", "look"},
                   {"attachments", {photo}}}}}};
  }
  TwitterClient client() const { return twitterClientFor(api); }
  // Finds the first event that carries a file. It throws when there is none, so a mistake in the
  // script shows up as such and not as an odd comparison later.
  const Json& messageEvent() const {
    for (const Json& event : api.world()["conversations"][0]["events"]) {
      if (event.contains("media")) return event;
    }
    throw std::logic_error("the world has no file");
  }
  // The argument is the member to read, "ciphertext" or "plaintext"; the world stores both as
  // base64.
  std::string fileBytes(const char* which) const {
    return base64Decode(messageEvent()["media"][0][which].get<std::string>()).value();
  }
  // Returns the pieces and fills in the outcome. Each view is copied into its own string so the
  // pieces can be examined after the download, and the callback returns true to ask for more.
  std::vector<std::string> download(MediaDownload& outcome) {
    std::vector<std::string> pieces;
    outcome = downloadChatMedia(client(), "1000:2001", "media-0-0", [&](std::string_view piece) {
      pieces.emplace_back(piece);
      return true;
    });
    return pieces;
  }

  FakeXChatApi api{buildXChatWorld(script()), 0};
};

TEST_F(MediaDownloadTest, TheDownloadComesInBoundedPiecesWithTheSameAuthorization) {
  MediaDownload outcome;
  std::vector<std::string> pieces = download(outcome);
  ASSERT_EQ(outcome.end, MediaDownloadEnd::kComplete) << outcome.failure;
  std::string whole;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_FALSE(pieces[i].empty());
    // Only the last piece may be shorter than the helper's piece.
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].size(), kChatMediaPieceBytes) << i;
    }
    EXPECT_LE(pieces[i].size(), kChatMediaPieceBytes);
    whole += pieces[i];
  }
  // With a single piece the check for full-sized pieces above would never run.
  EXPECT_GT(pieces.size(), 4u);
  EXPECT_EQ(whole, fileBytes("ciphertext"));
  EXPECT_EQ(outcome.bytes, whole.size());
  std::vector<TwitterRequest> requests = api.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().request.path, "/2/chat/media/1000-2001/media-0-0");
  for (const TwitterRequest& r : requests) EXPECT_TRUE(r.oauth.passed) << r.oauth.problem;
}

// Statuses 404, 413 and 400 would come again on another try, so the file is given up. A 503, a 429
// or a dropped connection may pass, so the file stays worth asking for.
TEST_F(MediaDownloadTest, FailedDownloadsAreGivenUpOrPassing) {
  static const struct {
    ScriptedAnswer answer;
    MediaDownloadEnd end;
  } cases[] = {
      {answerWith(404, "{}"), MediaDownloadEnd::kGivenUp},
      {answerWith(413, "{}"), MediaDownloadEnd::kGivenUp},
      {answerWith(400, "{}"), MediaDownloadEnd::kGivenUp},
      {answerWith(503, "{}"), MediaDownloadEnd::kPassing},
      {answerWith(429, "{}"), MediaDownloadEnd::kPassing},
      {droppedAnswer(), MediaDownloadEnd::kPassing},
  };
  for (const auto& c : cases) {
    // The file does exist in the world, so the failure comes from the queued answer alone.
    api.queueAnswers("/2/chat/media/", {c.answer});
    MediaDownload outcome;
    std::vector<std::string> pieces = download(outcome);
    EXPECT_EQ(outcome.end, c.end) << c.answer.status;
    // The body of an error answer, here "{}", must not reach the reader as if it were part of the
    // file.
    EXPECT_TRUE(pieces.empty()) << c.answer.status;
    // The failure text names the method and the full URL. The endpoint already ends in a slash, so
    // the path is added without one.
    EXPECT_NE(outcome.failure.find("GET " + api.apiEndpoint() + "2/chat/media/1000-2001/media-0-0"),
              std::string::npos)
        << outcome.failure;
  }
  // A file X does not have is a 404 too.
  MediaDownload missing = downloadChatMedia(client(), "1000:2001", "no-such-file",
                                            [](std::string_view) { return true; });
  EXPECT_EQ(missing.end, MediaDownloadEnd::kGivenUp);
  EXPECT_EQ(missing.status, 404);
}

TEST_F(MediaDownloadTest, AReaderThatStopsEndsTheDownload) {
  size_t pieces = 0;
  // The callback returns true for the first piece, as 1 < 2, and false for the second, as 2 < 2.
  // The count must then stay at 2, and the outcome is kStopped rather than a failed download.
  MediaDownload outcome = downloadChatMedia(client(), "1000:2001", "media-0-0",
                                            [&](std::string_view) { return ++pieces < 2; });
  EXPECT_EQ(outcome.end, MediaDownloadEnd::kStopped);
  EXPECT_EQ(pieces, 2u);
}

// The real helper, loaded with the account's keys and given the page.
class MediaHelperTest : public MediaDownloadTest {
 protected:
  // The order matters: the helper must be started and given its private keys before it can
  // decrypt, and the page must be decrypted before its file can be opened. An ASSERT that fails
  // here keeps the test body from running on a half-filled message.
  void SetUp() override {
    // Without node on the PATH these tests fail; they are not skipped.
    std::optional<std::string> node = findOnPath("node");
    ASSERT_TRUE(node);
    ASSERT_EQ(helper.start(*node, std::string(WRENRELAY_SOURCE_DIR) + "/xchat-helper/helper.mjs"),
              std::nullopt);
    const Json& world = api.world();
    ASSERT_TRUE(helper
                    .load({world["account"]["private_keys"], world["account"]["key_version"]},
                          "1000",
                          world["account"]["public_key_record"]["public_key"].get<std::string>())
                    .ok);
    ApiAnswer<std::vector<XChatPublicKey>> alice = fetchPublicKeys(client(), "2001");
    ApiAnswer<std::vector<XChatPublicKey>> own = fetchPublicKeys(client(), "1000");
    // The keys of both members go to the helper together, since a conversation can hold events
    // signed by either of them.
    std::vector<XChatPublicKey> keys = alice.body;
    keys.insert(keys.end(), own.body.begin(), own.body.end());
    ApiAnswer<XChatEventsPage> page = fetchConversationEvents(client(), "1000-2001", 20, {});
    std::vector<std::string> events;
    for (const XChatEvent& event : page.body.events) events.push_back(event.encodedEvent);
    // The page's key events go along with the messages. mediaOpen later names only a conversation
    // and a key version, so the helper must have kept the conversation key from this step.
    DecryptReply decrypted = helper.decrypt(page.body.keyEvents, events, keys);
    ASSERT_TRUE(decrypted.reply.ok) << decrypted.reply.error;
    // Only the message with the file is kept. If none has one, message stays empty and the size
    // check below fails.
    for (const DecryptedEvent& event : decrypted.results) {
      if (!event.media.empty()) message = event;
    }
    ASSERT_EQ(message.media.size(), 1u);
  }

  // The file opened piece by piece as it downloads; `change` may alter each
  // piece of ciphertext first. The last failure, or the plaintext.
  std::pair<std::string, HelperReply> openDownload(const std::function<void(std::string&)>& change =
                                                       [](std::string&) {}) {
    MediaOpened opened = helper.mediaOpen(message.conversationId, message.keyVersion);
    if (!opened.reply.ok) return {{}, opened.reply};
    std::string plain;
    // Starts as a success and is replaced only when a push fails.
    HelperReply failed{true, {}, {}};
    MediaDownload outcome =
        downloadChatMedia(client(), message.conversationId, message.media[0].mediaHashKey,
                          [&](std::string_view piece) {
                            // The view is read-only, so the piece is copied before change may
                            // alter it.
                            std::string bytes(piece);
                            change(bytes);
                            MediaPiece open = helper.mediaPush(opened.handle, bytes);
                            // The reply is kept here because the download's outcome would say only
                            // that the reader stopped, not why.
                            if (!open.reply.ok) failed = open.reply;
                            plain += open.bytes;
                            // A failed push ends the download at once, without fetching the rest
                            // of the file.
                            return open.reply.ok;
                          });
    // Checked before the outcome, because a download that the reader stopped is not kComplete. The
    // handle is not finished after a failure.
    if (!failed.ok) return {plain, failed};
    EXPECT_EQ(outcome.end, MediaDownloadEnd::kComplete) << outcome.failure;
    // A push cannot know whether more will follow, so the end of the file is judged only here. The
    // call may also release the last bytes of plaintext.
    MediaPiece last = helper.mediaFinish(opened.handle);
    plain += last.bytes;
    return {plain, last.reply};
  }

  XChatHelper helper;
  DecryptedEvent message;
};

// The size, width and height are those given in script(), so they have survived encryption, the
// events page and the helper's reply.
TEST_F(MediaHelperTest, TheDecryptedMessageDescribesItsFile) {
  const XChatMedia& file = message.media[0];
  EXPECT_EQ(file.place, 0u);
  EXPECT_EQ(file.kind, "image");
  EXPECT_EQ(file.mediaHashKey, "media-0-0");
  EXPECT_EQ(file.width, 800u);
  EXPECT_EQ(file.height, 600u);
  EXPECT_EQ(file.filesizeBytes, 300000u);
  EXPECT_EQ(file.filename, "image-0");
  EXPECT_EQ(file.plaintextSha256, "");  // 0.4.3 gives none
  EXPECT_EQ(message.attachments, std::vector<std::string>{"image"});
}

TEST_F(MediaHelperTest, AFileOpensPieceByPieceToTheOriginal) {
  auto [plain, reply] = openDownload();
  ASSERT_TRUE(reply.ok) << reply.code << ": " << reply.error;
  EXPECT_EQ(plain, fileBytes("plaintext"));
  // The first 4096 bytes are enough, as a PNG states its width and height in the header at its
  // start.
  MediaSniff sniff = helper.mediaSniff(plain.substr(0, 4096));
  ASSERT_TRUE(sniff.reply.ok) << sniff.reply.error;
  EXPECT_EQ(sniff.mimetype, "image/png");
  EXPECT_EQ(sniff.width, 800u);
  EXPECT_EQ(sniff.height, 600u);
}

TEST_F(MediaHelperTest, ATamperedPieceAndACutFileFailWithTheirCodes) {
  int piece = 0;
  // Flips one bit in the second piece. The first arrives intact, so the failure has to be noticed
  // in the middle of the file.
  auto [tamperedPlain, tampered] = openDownload([&](std::string& bytes) {
    if (++piece == 2) bytes[100] = static_cast<char>(bytes[100] ^ 1);
  });
  EXPECT_EQ(tampered.code, kMediaNotAuthentic) << tampered.error;
  // The download stopped early, so the caller never holds a plaintext of full length from an
  // altered file.
  EXPECT_LT(tamperedPlain.size(), fileBytes("plaintext").size());

  std::string ciphertext = fileBytes("ciphertext");
  // The answer is a plain 200 that merely lacks the last 100 bytes, so to the download it looks
  // complete and only the helper can tell that the file was cut.
  api.queueAnswers("/2/chat/media/", {answerWith(200, ciphertext.substr(0, ciphertext.size() - 100),
                                                 {{"Content-Type", "application/octet-stream"}})});
  auto [cutPlain, cut] = openDownload();
  EXPECT_EQ(cut.code, kMediaCutShort) << cut.error;

  // The helper holds no key of version "1" for this conversation, so opening fails with its own
  // code before any bytes are pushed.
  MediaOpened unknown = helper.mediaOpen(message.conversationId, "1");
  EXPECT_EQ(unknown.reply.code, kNoConversationKey);
}

}  // namespace
