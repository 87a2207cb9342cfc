#include <gtest/gtest.h>

#include "twitterXChat.h"
#include "xChatAttachments.h"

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

TEST(XChatForwarding, OnlyTheAttachmentsThatDidNotArriveAsMediaKeepALine) {
  DecryptedEvent event = message("text", "look");
  event.attachments = {"image", "video", "url"};
  EXPECT_EQ(xChatMessageText(event, {"", attachmentLine("video", "could not be downloaded"),
                                     attachmentLine("url")}),
            "look\n[attachment: video, could not be downloaded]\n[attachment: url]");
  event.text.clear();
  EXPECT_EQ(xChatMessageText(event, {"", "", ""}), "");
}

TEST(XChatForwarding, SizesAreShownRoundedUpAndLimitsRoundedDown) {
  static const struct {
    std::uint64_t bytes;
    bool roundDown;
    const char* shown;
  } cases[] = {
      {1, false, "1 byte"},
      {900, false, "900 bytes"},
      {1024, false, "1 KB"},
      {1025, false, "2 KB"},
      {300 * 1024, false, "300 KB"},
      {310ull * 1024 * 1024, false, "310 MB"},
      {100ull * 1024 * 1024 + 1, false, "101 MB"},
      {100ull * 1024 * 1024 + 1, true, "100 MB"},
      {3ull << 30, false, "3 GB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sizeInWords(c.bytes, c.roundDown), c.shown) << c.bytes << " " << c.roundDown;
  }
  EXPECT_EQ(attachmentLine("video", sizeInWords(310ull << 20) + ", over the homeserver's " +
                                        sizeInWords(100ull << 20, true) + " limit"),
            "[attachment: video, 310 MB, over the homeserver's 100 MB limit]");
  EXPECT_EQ(mediaTxnId("0f8f-ab", 2), "xchat-0f8f-ab-2");
}

}  // namespace
