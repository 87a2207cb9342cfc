// The Matrix half of a file: the homeserver's upload limit, the upload, the
// media event, and the cleaning of what the sender names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "encryptedFileCheck.h"
#include "fakeHomeserver.h"
#include "matrix.h"
#include "mediaNames.h"
#include "outputCapture.h"

namespace {

// Each row gives a sender's file name and what cleanedFilename must make of it. Path parts,
// whichever slash they use, leading dots, control characters and outer spaces go, while spaces
// inside the name and valid UTF-8 stay. A byte that is not valid UTF-8 becomes U+FFFD instead of
// vanishing.
TEST(MediaNames, FilenamesAreCleanedOfPathsAndControls) {
  std::string longName = std::string(300, 'a') + ".jpeg";
  // 150 characters of two bytes make 300 bytes. The row that uses this expects a plain byte
  // prefix, which ends on a whole character as long as kLongestFilename is even.
  std::string longUtf8;
  for (int i = 0; i < 150; ++i) longUtf8 += "\xC3\xA9";  // é, two bytes each
  // In the row with control characters the literal is split after \x01, because a hex escape takes
  // in each hex digit that follows and the next letter is b. The long .jpeg name must lose letters
  // from its stem: the extension's five bytes are kept, so the result is exactly kLongestFilename
  // bytes.
  static const struct {
    std::string given;
    std::string cleaned;
  } cases[] = {
      {"photo.jpg", "photo.jpg"},
      {"../../etc/passwd", "passwd"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"..", "image"},
      {"/", "image"},
      {"", "image"},
      {".hidden", "hidden"},
      {"a\x01"
       "b\x1b[31mc\x7f.png",
       "ab[31mc.png"},
      {"new\nline\r.txt", "newline.txt"},
      {"c1\xC2\x85"
       "x.txt",
       "c1x.txt"},
      {"bad\xff.txt", "bad\xEF\xBF\xBD.txt"},
      {"  spaced name.pdf  ", "spaced name.pdf"},
      {"caf\xC3\xA9.png", "caf\xC3\xA9.png"},
      {longName, std::string(kLongestFilename - 5, 'a') + ".jpeg"},
      {longUtf8, longUtf8.substr(0, kLongestFilename)},
  };
  for (const auto& c : cases) {
    // "image" is the fallback for names of which nothing is left, as with "..", "/" and the empty
    // name.
    std::string cleaned = cleanedFilename(c.given, "image");
    EXPECT_EQ(cleaned, c.cleaned) << c.given;
    EXPECT_LE(cleaned.size(), kLongestFilename) << c.given;
    EXPECT_EQ(cleaned.find('/'), std::string::npos) << c.given;
  }
}

// A claimed type counts when nothing was detected, and then in its cleaned form: "Image/JPEG;
// charset=x" goes out as "image/jpeg". A claim with a line break could add a header to the upload,
// so it falls back to application/octet-stream, as does one without a slash.
TEST(MediaNames, TheContentTypeDetectedFromTheBytesWins) {
  static const struct {
    const char* detected;
    const char* claimed;
    const char* sent;
  } cases[] = {
      {"image/png", "image/png", "image/png"},
      {"image/png", "text/html", "image/png"},  // the sender's lies
      {"", "Image/JPEG; charset=x", "image/jpeg"},
      {"", "text/html\r\nX-Evil: 1", "application/octet-stream"},
      {"", "no slash", "application/octet-stream"},
      {"", "", "application/octet-stream"},
      {"video/mp4", "", "video/mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contentTypeToSend(c.detected, c.claimed), c.sent) << c.detected << " " << c.claimed;
  }
  // 120 + 1 + 10 makes 131 characters. An overlong type is turned down whole, since a shortened
  // one would name a different type.
  EXPECT_EQ(cleanedContentType(std::string(120, 'a') + "/" + std::string(10, 'b')), "");
  // An animated gif is sent as an image, but svg goes out as a plain file.
  EXPECT_EQ(mediaMsgtype("image"), "m.image");
  EXPECT_EQ(mediaMsgtype("gif"), "m.image");
  EXPECT_EQ(mediaMsgtype("video"), "m.video");
  EXPECT_EQ(mediaMsgtype("audio"), "m.audio");
  EXPECT_EQ(mediaMsgtype("svg"), "m.file");
  EXPECT_EQ(mediaMsgtype("file"), "m.file");
}

TEST(MatrixMediaAnswers, ConfigAndUploadAnswersAreReadStrictly) {
  // 104857600 is 100 * 1024 * 1024, a limit of 100 MiB.
  EXPECT_EQ(parseMediaConfig(R"({"m.upload.size":104857600})"), 104857600u);
  // Zero, negative, fractional and quoted numbers give no limit at all, so a caller can tell an
  // unusable answer from a real limit.
  for (const char* body : {R"({})", R"({"m.upload.size":-1})", R"({"m.upload.size":"5"})",
                           R"({"m.upload.size":0})", R"({"m.upload.size":1.5})", "[]", "x"}) {
    EXPECT_EQ(parseMediaConfig(body), std::nullopt) << body;
  }
  EXPECT_EQ(parseUploadAnswer(R"({"content_uri":"mxc://example.org/AbC_1-x"})"),
            "mxc://example.org/AbC_1-x");
  // In turn: a scheme other than mxc, no media id, no server name, a space in the server name, a
  // media id with further path segments, no URI, and text that is not JSON.
  for (const char* body :
       {R"({"content_uri":"https://example.org/x"})", R"({"content_uri":"mxc://example.org/"})",
        R"({"content_uri":"mxc:///id"})", R"({"content_uri":"mxc://ex ample/id"})",
        R"({"content_uri":"mxc://example.org/a/../b"})", R"({})", "not json"}) {
    EXPECT_EQ(parseUploadAnswer(body), std::nullopt) << body;
  }
}

TEST(MatrixMediaAnswers, TheEventCarriesUrlAndInfo) {
  MatrixMediaEvent image{"m.image", "cat.png", "mxc://s/1", "image/png", 1234, 640, 480};
  EXPECT_EQ(nlohmann::json::parse(mediaEventBody(image)),
            nlohmann::json::parse(R"({"body":"cat.png","msgtype":"m.image","url":"mxc://s/1",
                "info":{"mimetype":"image/png","size":1234,"w":640,"h":480}})"));
  // The 640 by 480 is given on purpose, to show that an audio event leaves it out.
  MatrixMediaEvent voice{"m.audio", "audio", "mxc://s/2", "audio/ogg", 99, 640, 480};
  // Width and height belong to images and videos only.
  EXPECT_EQ(nlohmann::json::parse(mediaEventBody(voice))["info"],
            nlohmann::json::parse(R"({"mimetype":"audio/ogg","size":99})"));

  // An encrypted upload's URI goes in "file" beside its key; the rest stays.
  std::string bytes = "cat";
  // The event takes only the key material from here. Its size stays the 1234 given above,
  // unrelated to these three bytes.
  image.file = encryptFileInPlace(bytes);
  ASSERT_TRUE(image.file);
  nlohmann::json encrypted = nlohmann::json::parse(mediaEventBody(image));
  EXPECT_FALSE(encrypted.contains("url"));
  // Going through text brings both sides to the plain nlohmann::json type, so the order of members
  // does not matter in the comparison.
  EXPECT_EQ(encrypted["file"],
            nlohmann::json::parse(encryptedFileJson(*image.file, "mxc://s/1").dump()));
  encrypted.erase("file");
  EXPECT_EQ(encrypted, nlohmann::json::parse(R"({"body":"cat.png","msgtype":"m.image",
      "info":{"mimetype":"image/png","size":1234,"w":640,"h":480}})"));
}

// Runs the upload and the sending of the event against a fake homeserver. The Matrix settings are
// globals, so SetUp points them at this test's server and TearDown clears them for the next test.
// The session is new for each test, because the upload limit, the media API version and the
// encrypter are kept in it.
class MatrixMedia : public ::testing::Test {
 protected:
  void SetUp() override { pointMatrixSettingsAt(homeserver); }
  void TearDown() override { clearMatrixSettings(); }
  FakeHomeserver homeserver;
  MatrixSession session;
  OutputCapture out{STDOUT_FILENO};
  OutputCapture err{STDERR_FILENO};
};

// The limit is asked once and kept in the session for the rest of the run.
TEST_F(MatrixMedia, TheLimitIsAskedOnceAndAFileGoesUpWithItsTypeAndName) {
  homeserver.setUploadLimit(1000);
  EXPECT_EQ(matrixUploadLimit(session), 1000u);
  // A second request to the server would now bring back 5, so the unchanged 1000 below shows that
  // the session's value was used.
  homeserver.setUploadLimit(5);
  EXPECT_EQ(matrixUploadLimit(session), 1000u);
  EXPECT_EQ(homeserver.mediaConfigRequests(), 1);
  // Raises the server's limit back above the 16 bytes uploaded next.
  homeserver.setUploadLimit(1000);

  // The length is given because the text holds two NUL bytes, at which a plain literal would end:
  // 8 signature bytes + 2 NULs + 6 letters = 16.
  std::string bytes("\x89PNG\r\n\x1a\n\0\0binary", 16);
  MatrixUpload upload = matrixUploadMedia(session, bytes, "image/png", "a b&c.png");
  ASSERT_EQ(upload.result, ForwardResult::kDelivered) << upload.failure;
  EXPECT_EQ(upload.contentUri, "mxc://fake.server/m1");
  std::vector<UploadedMedia> uploads = homeserver.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].bytes, bytes);
  EXPECT_EQ(uploads[0].contentType, "image/png");
  // The space and the ampersand must arrive as they were given; an unescaped ampersand would end
  // the name early in a query string.
  EXPECT_EQ(uploads[0].filename, "a b&c.png");
  EXPECT_EQ(uploads[0].version, "v3");

  MatrixMediaEvent event{"m.image", "a b&c.png", upload.contentUri, "image/png", bytes.size(), 2,
                         3};
  EXPECT_EQ(matrixSendMedia(session, event, "xchat-m1-0"), ForwardResult::kDelivered);
  std::vector<DeliveredEvent> events = homeserver.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].txnId, "xchat-m1-0");
  EXPECT_EQ(events[0].msgtype, "m.image");
  EXPECT_EQ(events[0].url, "mxc://fake.server/m1");
  EXPECT_FALSE(nlohmann::json::parse(events[0].request.body).contains("file"));
  EXPECT_EQ(events[0].info["size"], 16);
  EXPECT_EQ(events[0].info["w"], 2);
}

// Stands in for the room's encryption: keeps each content it is given and
// hands out an opaque one.
class RecordingEncrypter final : public RoomEventEncrypter {
 public:
  // Answering true is what sends an upload down the encrypted path and makes the event pass
  // through encrypt.
  bool roomIsEncrypted() override { return true; }
  EncryptedContent encrypt(std::string_view, std::string_view content) override {
    // The view may not outlive the call, so its text is copied.
    contents.emplace_back(content);
    return {R"({"algorithm":"m.megolm.v1.aes-sha2","ciphertext":"opaque"})", {}, false};
  }
  std::vector<std::string> contents;
};

// In an encrypted room the homeserver keeps only ciphertext, with neither the
// file's type nor its name; the event, encrypted in turn, tells a reader how
// to open it.
TEST_F(MatrixMedia, InAnEncryptedRoomTheServerGetsCiphertextAndTheEventTheKey) {
  RecordingEncrypter encrypter;
  // The session holds a plain pointer to a local of this test, so nothing may send through the
  // session once the test body has ended.
  session.encrypter = &encrypter;
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // Repeats a known phrase 500 times, so that a stretch left unencrypted would be found by the
  // search below.
  for (int i = 0; i < 500; ++i) bytes += "plain picture " + std::to_string(i) + "\n";
  MatrixUpload upload = matrixUploadMedia(session, bytes, "image/png", "secret plan.png");
  ASSERT_EQ(upload.result, ForwardResult::kDelivered) << upload.failure;
  // The key comes back with the upload, because the event that is sent later has to carry it.
  ASSERT_TRUE(upload.file);
  std::vector<UploadedMedia> uploads = homeserver.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].contentType, "application/octet-stream");
  // Counter mode adds no padding, so the ciphertext is as long as the file.
  EXPECT_EQ(uploads[0].bytes.size(), bytes.size());
  EXPECT_EQ(uploads[0].bytes.find("plain picture"), std::string::npos);

  // The encryption is moved into the event, so upload.file is not to be used after this.
  MatrixMediaEvent event{"m.image",   "secret plan.png",     upload.contentUri,
                         "image/png", bytes.size(),          2,
                         3,           std::move(upload.file)};
  EXPECT_EQ(matrixSendMedia(session, event, "xchat-m1-0"), ForwardResult::kDelivered);
  ASSERT_EQ(encrypter.contents.size(), 1u);
  nlohmann::json content = nlohmann::json::parse(encrypter.contents[0]);
  EXPECT_FALSE(content.contains("url"));
  EXPECT_EQ(content["msgtype"], "m.image");
  EXPECT_EQ(content["body"], "secret plan.png");
  // The info describes the file before encryption, including its real type, which the upload
  // itself hid behind application/octet-stream.
  EXPECT_EQ(
      content["info"],
      (nlohmann::json{{"mimetype", "image/png"}, {"size", bytes.size()}, {"w", 2}, {"h", 3}}));
  ASSERT_TRUE(content["file"].is_object());
  EXPECT_EQ(content["file"]["url"], "mxc://fake.server/m1");
  // What the homeserver holds and what the event says open the file.
  EXPECT_EQ(openedWithOpenSsl(uploads[0].bytes, content["file"]), bytes);

  // Nothing of the name or the key reaches the homeserver, the console or
  // the log.
  std::string k = content["file"]["key"]["k"];
  // Goes through the upload as well as the event. The target includes the query, where a file name
  // would show.
  for (const RecordedRequest& request : homeserver.requests()) {
    EXPECT_EQ(request.target.find("secret"), std::string::npos) << request.target;
    EXPECT_EQ(request.body.find("secret"), std::string::npos) << request.target;
    EXPECT_EQ(request.body.find(k), std::string::npos) << request.target;
  }
  std::vector<DeliveredEvent> events = homeserver.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].request.path.find("/send/m.room.encrypted/xchat-m1-0"), std::string::npos);
  EXPECT_EQ(out.text().find(k), std::string::npos);
  EXPECT_EQ(err.text().find(k), std::string::npos);
}

TEST_F(MatrixMedia, AServerWithoutV3MediaIsAskedAtR0) {
  homeserver.serveMediaOnlyR0();
  MatrixUpload upload = matrixUploadMedia(session, "bytes", "text/plain", "");
  ASSERT_EQ(upload.result, ForwardResult::kDelivered) << upload.failure;
  // The version that worked is kept in the session, so later uploads need not try v3 first.
  EXPECT_EQ(session.mediaVersion, "r0");
  ASSERT_EQ(homeserver.uploads().size(), 1u);
  EXPECT_EQ(homeserver.uploads()[0].version, "r0");
  EXPECT_NE(err.text().find("the homeserver serves no v3 media API: using r0 from now on"),
            std::string::npos);
}

// A file that is too large, or an answer with an unusable URI, is given up, while a 403 holds the
// message, since the account or its rights may be at fault and not the file.
TEST_F(MatrixMedia, RefusedUploadsSayWhy) {
  static const struct {
    ScriptedAnswer answer;
    ForwardResult result;
  } cases[] = {
      {answerWith(413, R"({"errcode":"M_TOO_LARGE","error":"too big"})"),
       ForwardResult::kFinalFailure},
      {answerWith(403, R"({"errcode":"M_FORBIDDEN","error":"no"})"), ForwardResult::kHeld},
      {answerWith(200, R"({"content_uri":"https://elsewhere/x"})"), ForwardResult::kFinalFailure},
  };
  for (const auto& c : cases) {
    homeserver.queueUploadAnswers({c.answer});
    MatrixUpload upload = matrixUploadMedia(session, "bytes", "text/plain", "f.txt");
    EXPECT_EQ(upload.result, c.result) << c.answer.status;
    EXPECT_TRUE(upload.contentUri.empty());
    // The failure text names the method and the full address, so that the log line can stand
    // alone.
    EXPECT_NE(upload.failure.find("POST " + homeserver.baseUrl() + "/_matrix/media/v3/upload"),
              std::string::npos)
        << upload.failure;
  }
  EXPECT_TRUE(homeserver.uploads().empty());
}

TEST_F(MatrixMedia, AnUploadWithADeadTokenLogsInAgain) {
  homeserver.expireToken(false);
  MatrixUpload upload = matrixUploadMedia(session, "bytes", "text/plain", "f.txt");
  ASSERT_EQ(upload.result, ForwardResult::kDelivered) << upload.failure;
  // The login replaces the global token, so that later requests use the new one too.
  EXPECT_EQ(matrixToken.AccessToken, homeserver.currentToken());
  EXPECT_EQ(homeserver.uploads().size(), 1u);
}

}  // namespace
