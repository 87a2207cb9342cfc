/*
 * Tests both sides of the line protocol with the X Chat helper, in which requests and replies are
 * single lines of JSON. The protocol tests build and parse lines without any process. The fixture
 * tests run XChatHelper against a shell script, in the order the protocol needs: start reads the
 * ready line, load hands over the keys, then decrypt sends events. The script leaves files in a
 * temporary directory, which outlive it and so show what happened across a restart.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "relayProcess.h"
#include "twitter_api/xChatHelper.h"

namespace {

using Json = nlohmann::json;

TEST(XChatHelperProtocol, RequestLinesCarryTheirMembersOnOneLine) {
  // The lines are compared as parsed JSON, so the order of the members does not matter, only their
  // names and values.
  Json load = Json::parse(loadRequestLine({"c2VjcmV0", "1766"}, "1000", "UEs="));
  EXPECT_EQ(load, Json::parse(R"({"op":"load","private_keys":"c2VjcmV0","key_version":"1766",
                                  "user_id":"1000","registered_public_key":"UEs="})"));
  // The key's five values are all different, so two fields swapped on their way into the JSON
  // would show.
  std::string decrypt =
      decryptRequestLine({"K"}, {"E1", "E2"}, {{"2001", "pk", "spk", "sig", "17"}});
  // The newline ends a request. One inside the line would make the helper read two broken
  // requests.
  EXPECT_EQ(decrypt.find('\n'), std::string::npos);
  EXPECT_EQ(Json::parse(decrypt),
            Json::parse(R"({"op":"decrypt","key_events":["K"],"events":["E1","E2"],
                            "signing_keys":[{"user_id":"2001","public_key_version":"17",
                              "signing_public_key":"spk","public_key":"pk",
                              "identity_public_key_signature":"sig"}]})"));
  // Only the events without a key version are named, by index.
  EXPECT_EQ(Json::parse(decryptRequestLine({"K"}, {"E1", "E2"}, {}, {1})),
            Json::parse(R"({"op":"decrypt","key_events":["K"],"events":["E1","E2"],
                            "signing_keys":[],"unencrypted":[1]})"));
}

TEST(XChatHelperProtocol, ReadyLines) {
  std::optional<HelperReady> ready =
      parseReadyLine(R"({"ok":true,"protocol":2,"xdk":"0.4.3","node":"20"})");
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->ready);
  EXPECT_EQ(ready->xdkVersion, "0.4.3");
  // readyProblem gives nullopt for a helper that can be used and otherwise the one line to show.
  EXPECT_EQ(readyProblem(*ready), std::nullopt);
  std::optional<HelperReady> missing = parseReadyLine(
      R"({"ok":false,"protocol":2,"code":"node_too_old","error":"Node.js 18 or newer is needed; found 16.1.0"})");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->ready);
  EXPECT_EQ(missing->code, "node_too_old");
  EXPECT_EQ(missing->error, "Node.js 18 or newer is needed; found 16.1.0");
  // With the right protocol, the helper's own reason is passed on unchanged.
  EXPECT_EQ(readyProblem(*missing), missing->error);
  // Neither line can be read as a ready line: the first is not JSON, and in the second ok is a
  // string instead of a boolean.
  EXPECT_FALSE(parseReadyLine("hello"));
  EXPECT_FALSE(parseReadyLine(R"({"ok":"yes"})"));
}

// A helper of another protocol version is refused with one line, as one that
// is not ready; so is one from before versions, whose reason still shows.
TEST(XChatHelperProtocol, AReadyLineOfAnotherProtocolIsRefused) {
  const std::string advice =
      " of this program: install the helper that came with it (make install puts it beside the "
      "binary)";
  // A protocol given as the string "1" counts as unversioned, since only a number is taken. The
  // last two rows say ready instead of ok. In the last one the helper's own error wins over the
  // complaint about the version, because that is what the user has to mend first.
  const struct {
    const char* line;
    std::string problem;
  } cases[] = {
      {R"({"ok":true,"protocol":1,"xdk":"0.4.3"})",
       "the X Chat helper speaks protocol 1, not protocol 2" + advice},
      {R"({"ok":true,"xdk":"0.4.3"})",
       "the X Chat helper speaks an unversioned protocol, not protocol 2" + advice},
      {R"({"ok":true,"protocol":"1"})",
       "the X Chat helper speaks an unversioned protocol, not protocol 2" + advice},
      {R"({"ready":true,"xdk":"0.4.3","node":"20"})",
       "the X Chat helper speaks an unversioned protocol, not protocol 2" + advice},
      {R"({"ready":false,"error":"Node.js 18 or newer is needed; found 16.1.0"})",
       "Node.js 18 or newer is needed; found 16.1.0"},
  };
  for (const auto& c : cases) {
    std::optional<HelperReady> ready = parseReadyLine(c.line);
    // A line of another protocol must still parse; the refusal is left to readyProblem, which can
    // then name the version.
    ASSERT_TRUE(ready) << c.line;
    EXPECT_EQ(readyProblem(*ready), c.problem) << c.line;
  }
}

TEST(XChatHelperProtocol, RepliesAndMismatch) {
  EXPECT_TRUE(parseHelperReply(R"({"ok":true})")->ok);
  // The \n is a JSON escape inside a raw string, so the parser turns it into a real newline, which
  // must be gone from the stored error.
  std::optional<HelperReply> mismatch = parseHelperReply(
      R"({"ok":false,"code":"keys_mismatch","error":"the keys do not match\nthe public key"})");
  ASSERT_TRUE(mismatch);
  EXPECT_FALSE(mismatch->ok);
  EXPECT_EQ(mismatch->code, kKeysMismatch);
  EXPECT_EQ(mismatch->error.find('\n'), std::string::npos);  // fit for one log line
  EXPECT_FALSE(parseHelperReply(R"({"error":"x"})"));
}

TEST(XChatHelperProtocol, DecryptRepliesNeedOneResultPerEvent) {
  // The second result failed, yet the reply as a whole is ok: each event has its own status. The
  // number 3 among the attachments is skipped and the strings around it are kept.
  std::string line = R"({"ok":true,"results":[
    {"status":"ok","type":"message","sequence_id":"300","message_id":"m1","sender_id":"2001",
     "conversation_id":"1000:2001","created_at_msec":"1766307600000","content_type":"text",
     "text":"hi","attachments":["image",3,"file"],"key_version":"1"},
    {"status":"error","error":"signature missing or no matching signing key"}]})";
  // The second argument is the number of events sent. Results carry no index, so they are matched
  // to events by position, and a reply with a different count cannot be used.
  std::optional<DecryptReply> reply = parseDecryptReply(line, 2);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->results.size(), 2u);
  const DecryptedEvent& message = reply->results[0];
  EXPECT_TRUE(message.ok);
  EXPECT_EQ(message.messageId, "m1");
  EXPECT_EQ(message.createdAtMsec, "1766307600000");
  EXPECT_EQ(message.text, "hi");
  EXPECT_EQ(message.attachments, (std::vector<std::string>{"image", "file"}));
  EXPECT_FALSE(reply->results[1].ok);
  EXPECT_EQ(reply->results[1].error, "signature missing or no matching signing key");
  EXPECT_FALSE(parseDecryptReply(line, 3));
  // Even when no events were sent, an ok reply needs its results array.
  EXPECT_FALSE(parseDecryptReply(R"({"ok":true})", 0));
  // A refusal is exempt from the count: five results were expected and none came, yet the reason
  // must get through.
  std::optional<DecryptReply> refused = parseDecryptReply(R"({"ok":false,"error":"no keys"})", 5);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->reply.ok);
}

// The directory beside the binary is tried first, then lib/wrenrelay under the parent of the
// binary's directory: /opt/build/wrenrelay leads to /opt/lib/wrenrelay.
TEST(XChatHelperProtocol, TheHelperIsBesideTheBinaryOrInstalled) {
  EXPECT_EQ(installedScriptCandidates("/opt/build/wrenrelay", "xchat-helper"),
            (std::vector<std::string>{"/opt/build/xchat-helper/helper.mjs",
                                      "/opt/lib/wrenrelay/xchat-helper/helper.mjs"}));
}

// A stand-in helper in shell: ready, then it answers each decrypt with one
// "ok" result per request; with `dieOnce` its first instance exits on the
// first decrypt.
class FakeHelper : public ::testing::Test {
 protected:
  // Writing to a helper that has exited raises SIGPIPE, which by default would end the whole test
  // program. Ignored, it becomes a failed write that XChatHelper can act on.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  // With dieOnce the first decrypt creates the file "died" and exits without an answer. The next
  // instance finds the file and answers normally. Every load line is appended to "loads",
  // whichever instance receives it.
  std::string script(bool dieOnce) const {
    std::string path = (dir.path() / "helper.sh").string();
    std::string marker = (dir.path() / "died").string();
    std::ofstream(path) << "echo '{\"ok\":true,\"protocol\":2,\"xdk\":\"0.4.3\"}'\n"
                           "while read -r line; do\n"
                           "  case \"$line\" in\n"
                           "  *'\"decrypt\"'*)\n"
                        << (dieOnce ? "    if [ ! -e " + marker + " ]; then : > " + marker +
                                          "; exit 1; fi\n"
                                    : "")
                        << "    echo '{\"ok\":true,\"results\":[{\"status\":\"ok\",\"type\":"
                           "\"message\",\"text\":\"hi\"}]}' ;;\n"
                           "  *'\"load\"'*) echo \"$line\" >> "
                        << (dir.path() / "loads").string()
                        << "; echo '{\"ok\":true}' ;;\n"
                           "  *) echo '{\"ok\":true}' ;;\n"
                           "  esac\n"
                           "done\n";
    return path;
  }
  // Counts the loads received by all instances together; a file that was never written counts as
  // 0.
  size_t loads() const {
    std::ifstream file(dir.path() / "loads");
    size_t count = 0;
    for (std::string line; std::getline(file, line);) ++count;
    return count;
  }
  // Declared before the helper so that it is destroyed after it: the script's files stay in place
  // while the process may still run.
  TempDir dir;
  XChatHelper helper;
};

TEST_F(FakeHelper, DecryptsAfterLoading) {
  ASSERT_EQ(helper.start("/bin/sh", script(false)), std::nullopt);
  EXPECT_TRUE(helper.load({"a2V5", "1"}, "1000", "UEs=").ok);
  // Just one event is sent, because the script always answers with one result and the counts must
  // agree.
  DecryptReply reply = helper.decrypt({}, {"RQ=="}, {});
  ASSERT_TRUE(reply.reply.ok) << reply.reply.error;
  EXPECT_EQ(reply.results.at(0).text, "hi");
}

TEST_F(FakeHelper, AHelperThatDiesIsRestartedAndGivenItsKeysAgain) {
  ASSERT_EQ(helper.start("/bin/sh", script(true)), std::nullopt);
  ASSERT_TRUE(helper.load({"a2V5", "1"}, "1000", "UEs=").ok);
  // Taken before the decrypt that makes the script exit, to compare with the process that answers
  // in the end.
  pid_t first = helper.pid();
  // The caller makes a single call. The restart, the repeated load and the repeated decrypt all
  // happen inside it.
  DecryptReply reply = helper.decrypt({}, {"RQ=="}, {});
  ASSERT_TRUE(reply.reply.ok) << reply.reply.error;
  EXPECT_NE(helper.pid(), first);
  // One load came from the test and the other from XChatHelper, which has to remember the keys
  // because a new process starts without them.
  EXPECT_EQ(loads(), 2u);
}

// The script exits with status 1 right after its line; start must report the reason in that line,
// not merely that the process ended.
TEST_F(FakeHelper, AHelperThatIsNotReadySaysWhy) {
  std::string path = (dir.path() / "old.sh").string();
  std::ofstream(path) << "echo '{\"ok\":false,\"protocol\":2,\"code\":\"node_too_old\","
                         "\"error\":\"Node.js 18 or newer is needed; found 16.1.0\"}'; exit 1\n";
  EXPECT_EQ(helper.start("/bin/sh", path),
            std::optional<std::string>("Node.js 18 or newer is needed; found 16.1.0"));
}

TEST_F(FakeHelper, AHelperOfAnotherProtocolIsNotStarted) {
  std::string path = (dir.path() / "newer.sh").string();
  // The script goes on answering after its ready line, so it does not end by itself. If start only
  // reported the problem and left it running, the load below would succeed.
  std::ofstream(path) << "echo '{\"ok\":true,\"protocol\":3,\"xdk\":\"0.5.0\"}'\n"
                         "while read -r line; do echo '{\"ok\":true}'; done\n";
  std::optional<std::string> failure = helper.start("/bin/sh", path);
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->starts_with("the X Chat helper speaks protocol 3, not protocol 2"))
      << *failure;
  EXPECT_FALSE(helper.load({"a2V5", "1"}, "1000", "UEs=").ok) << "it was left running";
}

}  // namespace
