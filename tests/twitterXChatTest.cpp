#include <gtest/gtest.h>

#include "twitterXChat.h"

namespace {

struct stat fileWith(mode_t mode, uid_t owner) {
  struct stat info {};
  info.st_mode = mode;
  info.st_uid = owner;
  return info;
}

TEST(XChatKeyFile, OnlyARegularFileOfItsOwnerAlone) {
  static const struct {
    mode_t mode;
    uid_t owner;
    const char* problem;  // the start of it; nullptr when fit
  } cases[] = {
      {S_IFREG | 0600, 1000, nullptr},
      {S_IFREG | 0400, 1000, nullptr},
      {S_IFREG | 0640, 1000, "may be read or written by others than its owner (mode 0640)"},
      {S_IFREG | 0604, 1000, "may be read or written by others than its owner (mode 0604)"},
      {S_IFREG | 0620, 1000, "may be read or written by others than its owner (mode 0620)"},
      {S_IFREG | 0600, 1001, "belongs to user 1001, not to the relay's user 1000"},
      {S_IFDIR | 0700, 1000, "is not a regular file"},
      {S_IFIFO | 0600, 1000, "is not a regular file"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> problem = keyFileModeProblem(fileWith(c.mode, c.owner), 1000);
    if (!c.problem) {
      EXPECT_EQ(problem, std::nullopt) << std::oct << c.mode;
    } else {
      ASSERT_TRUE(problem) << std::oct << c.mode;
      EXPECT_TRUE(problem->starts_with(c.problem)) << *problem;
    }
  }
}

TEST(XChatKeyFile, TheShapeIsChecked) {
  std::variant<XChatKeys, std::string> keys =
      keysInFile(R"({"private_keys":"c2VjcmV0IGtleXM=","key_version":"1766300000000"})");
  ASSERT_TRUE(std::holds_alternative<XChatKeys>(keys));
  EXPECT_EQ(std::get<XChatKeys>(keys).privateKeys, "c2VjcmV0IGtleXM=");
  EXPECT_EQ(std::get<XChatKeys>(keys).keyVersion, "1766300000000");
  const char* refused[] = {
      "",
      "not json",
      "[]",
      R"({"private_keys":"c2VjcmV0IGtleXM="})",
      R"({"key_version":"1"})",
      R"({"private_keys":"not base64!","key_version":"1"})",
      R"({"private_keys":"c2VjcmV0IGtleXM=","key_version":"v1"})",
      R"({"private_keys":7,"key_version":"1"})",
      R"({"private_keys":"","key_version":"1"})",
  };
  for (const char* content : refused) {
    std::variant<XChatKeys, std::string> result = keysInFile(content);
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << content;
    const std::string& problem = std::get<std::string>(result);
    EXPECT_TRUE(problem.starts_with("not {\"private_keys\":\"<base64>\"")) << problem;
    EXPECT_EQ(problem.find("c2VjcmV0"), std::string::npos) << problem;  // never the secret
  }
}

DecryptedEvent message(std::string contentType, std::string text, std::string sender = "2001") {
  DecryptedEvent event;
  event.ok = true;
  event.type = "message";
  event.contentType = std::move(contentType);
  event.text = std::move(text);
  event.senderId = std::move(sender);
  return event;
}

TEST(XChatForwarding, OnlyOtherPeoplesTextMessages) {
  DecryptedEvent typing = message("", "");
  typing.type = "typing";
  DecryptedEvent withImage = message("text", "");
  withImage.attachments = {"image"};
  static const struct {
    DecryptedEvent event;
    bool forwarded;
  } cases[] = {
      {message("text", "hi"), true},
      {message("", "hi"), true},
      {withImage, true},
      {message("text", "hi", "1000"), false},  // the account's own
      {message("reaction", "👍"), false},
      {message("reactionRemoved", ""), false},
      {message("edit", "hi!"), false},
      {message("text", ""), false},
      {typing, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isForwardedKind(c.event, "1000"), c.forwarded)
        << c.event.type << "/" << c.event.contentType << "/" << c.event.senderId;
  }
}

TEST(XChatForwarding, AttachmentsAreNamedOnALineEach) {
  DecryptedEvent event = message("text", "look");
  event.attachments = {"image", "video"};
  EXPECT_EQ(xChatMessageText(event), "look\n[attachment: image]\n[attachment: video]");
  event.text.clear();
  EXPECT_EQ(xChatMessageText(event), "[attachment: image]\n[attachment: video]");
}

}  // namespace
