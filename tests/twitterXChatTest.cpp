#include <gtest/gtest.h>

#include "twitterXChat.h"

namespace {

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
