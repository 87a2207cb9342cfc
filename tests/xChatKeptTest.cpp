// The kept-events store: its file round trip, what the reader refuses, and
// the bound that keeps the file within the reader's limit.
#include <gtest/gtest.h>

#include "xChatKept.h"

namespace {

KeptEvent keptOf(int n, size_t encodedSize = 8) {
  return {"1000-2001",
          std::to_string(1900000000000000000LL + n),
          "2001",
          "2026-12-21T09:00:00.000Z",
          std::string(encodedSize, 'A'),
          {"S0VZ"},
          "signature missing",
          n % 2 == 0};
}

TEST(XChatKept, TheFileReadsBackAsWritten) {
  std::vector<KeptEvent> kept{keptOf(1), keptOf(2)};
  std::optional<std::vector<KeptEvent>> read = keptInFile(keptFileText(kept));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[1].sequenceId, kept[1].sequenceId);
  EXPECT_EQ((*read)[1].keyEvents, kept[1].keyEvents);
  EXPECT_EQ((*read)[0].noticeDelivered, false);
  EXPECT_EQ((*read)[1].noticeDelivered, true);
  EXPECT_EQ(keptFileText(*read), keptFileText(kept));
}

TEST(XChatKept, AFileNotOfThisRelayIsRefused) {
  for (
      const char* content :
      {"", "[]", R"({"events":{}})", R"({"events":[{"conversation":"1000-2001"}]})",
       R"({"events":[{"conversation":"c","sequence_id":"12x","encoded_event":"QQ=="}]})",
       R"({"events":[{"conversation":"c","sequence_id":"1","encoded_event":"QQ==","key_events":[1]}]})",
       R"({"events":[{"conversation":"c","sequence_id":"1","encoded_event":"QQ=="},
                      {"conversation":"c","sequence_id":"1","encoded_event":"QQ=="}]})"}) {
    EXPECT_FALSE(keptInFile(content)) << content;
  }
  EXPECT_TRUE(keptInFile(R"({"events":[]})"));
}

TEST(XChatKept, TheBoundDropsTheOldestByCountAndBySize) {
  std::vector<KeptEvent> kept;
  for (int n = 0; n < static_cast<int>(kMostKeptEvents); ++n) {
    EXPECT_TRUE(keepBounded(kept, keptOf(n)).empty());
  }
  std::vector<KeptEvent> dropped = keepBounded(kept, keptOf(5000));
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].sequenceId, keptOf(0).sequenceId);
  EXPECT_EQ(kept.size(), kMostKeptEvents);
  EXPECT_EQ(kept.back().sequenceId, keptOf(5000).sequenceId);

  // Large events: the oldest go until the text fits; the reader's limit holds.
  dropped = keepBounded(kept, keptOf(6000, 3 * 1024 * 1024));
  EXPECT_EQ(dropped.size(), 1u);  // by count: the small ones and 3 MiB fit
  EXPECT_LE(keptFileText(kept).size(), kLargestKeptFile);
  // Another 3 MiB: everything older goes, the first large one last.
  dropped = keepBounded(kept, keptOf(6001, 3 * 1024 * 1024));
  EXPECT_EQ(dropped.size(), kMostKeptEvents);
  EXPECT_EQ(dropped.back().sequenceId, keptOf(6000).sequenceId);
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].sequenceId, keptOf(6001).sequenceId);
  EXPECT_LE(keptFileText(kept).size(), kLargestKeptFile);
  // One event larger than the file may be is not kept at all.
  dropped = keepBounded(kept, keptOf(7000, kLargestKeptFile));
  EXPECT_TRUE(kept.empty());
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[1].sequenceId, keptOf(7000).sequenceId);
}

TEST(XChatKept, ShortReasons) {
  EXPECT_EQ(shortKeptReason("Crypto error: Signature verification failed: ECDSA mismatch"),
            "its signature does not verify");
  EXPECT_EQ(shortKeptReason("the event is not verified"), "its signature does not verify");
  EXPECT_EQ(shortKeptReason("no matching key found for version 17"), "it cannot be decrypted");
}

}  // namespace
