#include <gtest/gtest.h>

#include "twitterXChat.h"

namespace {

TEST(XChatCursor, RoundTripsAndRefusesWhatItCannotTrust) {
  XChatCursor cursor;
  cursor.firstStartMsec = 1766300000000;
  cursor.lastSequence = {{"1000-2001", 18446744073709551615u}, {"g42", 7}};
  std::string text = xChatCursorText(cursor);
  EXPECT_EQ(text, R"({"first_start_msec":"1766300000000","conversations":{"1000-2001":)"
                  R"("18446744073709551615","g42":"7"}})"
                  "\n");
  std::optional<XChatCursor> back = xChatCursorInFile(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->firstStartMsec, cursor.firstStartMsec);
  EXPECT_EQ(back->lastSequence, cursor.lastSequence);
  const char* refused[] = {
      "{}",
      R"({"first_start_msec":"1","conversations":[]})",
      R"({"first_start_msec":1,"conversations":{}})",
      R"({"first_start_msec":"1","conversations":{"a":7}})",
      R"({"first_start_msec":"1","conversations":{"a":"-7"}})",
      R"({"conversations":{}})",
  };
  for (const char* content : refused) EXPECT_FALSE(xChatCursorInFile(content)) << content;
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
