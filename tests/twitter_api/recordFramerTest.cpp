#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "twitter_api/recordFramer.h"

namespace {

constexpr size_t kLargestRecord = RecordFramer::kMaxRecordWithCrLf - 2;

struct Framed {
  std::vector<std::string> records;
  FrameResult result = FrameResult::kMore;
};

// Feeds `chunks` to a fresh framer and, when every chunk was taken, finishes
// the body.
Framed frame(const std::vector<std::string>& chunks) {
  Framed framed;
  RecordFramer framer;
  RecordSink collect = [&](std::string_view record) {
    framed.records.emplace_back(record);
    return true;
  };
  for (const std::string& chunk : chunks) {
    framed.result = framer.feed(chunk, collect);
    if (framed.result != FrameResult::kMore) return framed;
  }
  framed.result = framer.finish(collect);
  return framed;
}

std::vector<std::string> byteByByte(const std::string& body) {
  std::vector<std::string> chunks;
  for (char c : body) chunks.emplace_back(1, c);
  return chunks;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

TEST(RecordFramer, SplitsEveryBodyTheSameWayHoweverItIsChunked) {
  static const struct {
    std::string body;
    std::vector<std::string> records;
  } cases[] = {
      {"", {}},
      {"\r\n", {}},
      {"a\r\nbc\r\n", {"a", "bc"}},
      {"\r\n\r\n{\"x\":1}\r\n", {"{\"x\":1}"}},
      {"{\"x\":1}\n", {"{\"x\":1}"}},
      {"a\nb\r\n", {"a\nb"}},
      {"a\rb\r\n", {"a\rb"}},
      {"a\r\r\n", {"a\r"}},
      {"a\n\r\n", {"a\n"}},
      {"a\r\n\r\r\n\n\r\n", {"a", "\r", "\n"}},
      {"a\r\ntail", {"a", "tail"}},
      {"a\r\ntail\r", {"a", "tail\r"}},
      {"a\r\n\n", {"a"}},
      {"a\r\nb\n\n", {"a", "b\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body \"" + printable(c.body) + "\"");
    Framed whole = frame({c.body});
    EXPECT_EQ(whole.result, FrameResult::kMore);
    EXPECT_EQ(whole.records, c.records);

    Framed bytes = frame(byteByByte(c.body));
    EXPECT_EQ(bytes.result, FrameResult::kMore);
    EXPECT_EQ(bytes.records, c.records) << "fed byte by byte";

    for (size_t split = 0; split <= c.body.size(); ++split) {
      Framed two = frame({c.body.substr(0, split), c.body.substr(split)});
      EXPECT_EQ(two.result, FrameResult::kMore) << "split at " << split;
      EXPECT_EQ(two.records, c.records) << "split at " << split;
    }
  }
}

TEST(RecordFramer, JoinsARecordSpreadOverManyChunks) {
  std::string record;
  for (int i = 0; i < 1000; ++i) record += static_cast<char>('a' + i % 26);
  std::string body = record + "\r\nnext\r\n";
  std::vector<std::string> chunks;
  for (size_t at = 0; at < body.size(); at += 7) chunks.push_back(body.substr(at, 7));

  Framed framed = frame(chunks);
  EXPECT_EQ(framed.result, FrameResult::kMore);
  EXPECT_EQ(framed.records, (std::vector<std::string>{record, "next"}));
}

TEST(RecordFramer, HandsOverRecordsInsideAChunkAsViewsOfIt) {
  const std::string chunk = "first\r\nsecond\r\ntail";
  RecordFramer framer;
  std::vector<std::string_view> seen;
  ASSERT_EQ(framer.feed(chunk,
                        [&](std::string_view record) {
                          seen.push_back(record);
                          return true;
                        }),
            FrameResult::kMore);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].data(), chunk.data());
  EXPECT_EQ(seen[1].data(), chunk.data() + 7);
}

TEST(RecordFramer, AcceptsTheLongestRecordThatFitsWithItsCrLf) {
  const std::string largest(kLargestRecord, 'x');
  const struct {
    const char* layout;
    std::vector<std::string> chunks;
  } cases[] = {
      {"one chunk", {largest + "\r\n"}},
      {"CR and LF apart", {largest + "\r", "\n"}},
      {"CR LF alone", {largest, "\r\n"}},
      {"CR, LF and the next record apart", {largest, "\r", "\nz\r\n"}},
      {"ended by a single LF", {largest + "\n"}},
      {"ended by a single LF, apart", {largest, "\n"}},
  };
  for (const auto& c : cases) {
    Framed framed = frame(c.chunks);
    EXPECT_EQ(framed.result, FrameResult::kMore) << c.layout;
    ASSERT_FALSE(framed.records.empty()) << c.layout;
    EXPECT_EQ(framed.records[0], largest) << c.layout;
  }
}

TEST(RecordFramer, RefusesARecordOneByteTooLong) {
  const std::string tooLong(kLargestRecord + 1, 'x');
  const struct {
    const char* layout;
    std::vector<std::string> chunks;
  } cases[] = {
      {"one chunk", {tooLong + "\r\n"}},
      {"CR and LF apart", {tooLong + "\r", "\n"}},
      {"CR LF alone", {tooLong, "\r\n"}},
      {"after a record in the same chunk", {"a\r\n" + tooLong + "\r\n"}},
      {"the last record, ending in a CR", {tooLong.substr(1) + "\r"}},
      {"the last byte a CR before the CR LF", {tooLong.substr(1), "\r", "\r\n"}},
  };
  for (const auto& c : cases) {
    Framed framed = frame(c.chunks);
    EXPECT_EQ(framed.result, FrameResult::kRecordTooLong) << c.layout;
    for (const std::string& record : framed.records) {
      EXPECT_LE(record.size(), kLargestRecord) << c.layout;
    }
  }
}

TEST(RecordFramer, RefusesALongRecordAsSoonAsTooMuchIsPending) {
  RecordFramer framer;
  RecordSink unexpected = [](std::string_view record) {
    ADD_FAILURE() << "record of " << record.size() << " bytes handed over";
    return true;
  };
  const std::string x(1, 'x');
  for (size_t i = 0; i < kLargestRecord; ++i) {
    ASSERT_EQ(framer.feed(x, unexpected), FrameResult::kMore) << "byte " << i;
  }
  EXPECT_EQ(framer.feed(x, unexpected), FrameResult::kRecordTooLong);

  // A record longer than the limit in 1,000-byte chunks is refused in the
  // chunk that takes it past the limit, and the next connection's framer
  // starts clean.
  RecordFramer longRecord;
  const std::string thousand(1000, 'y');
  size_t fed = 0;
  FrameResult result = FrameResult::kMore;
  while (result == FrameResult::kMore && fed < 2 * RecordFramer::kMaxRecordWithCrLf) {
    result = longRecord.feed(thousand, unexpected);
    fed += thousand.size();
  }
  EXPECT_EQ(result, FrameResult::kRecordTooLong);
  EXPECT_EQ(fed, (kLargestRecord / 1000 + 1) * 1000);

  Framed next = frame({"ok\r\n"});
  EXPECT_EQ(next.result, FrameResult::kMore);
  EXPECT_EQ(next.records, std::vector<std::string>{"ok"});
}

TEST(RecordFramer, StopsAtOnceWhenTheSinkSaysSo) {
  static const struct {
    const char* layout;
    std::vector<std::string> chunks;
  } cases[] = {
      {"one chunk", {"a\r\nb\r\nc\r\n"}},
      {"first record pending", {"a", "\r\nb\r\n"}},
      {"CR LF apart", {"a\r", "\nb\r\n"}},
  };
  for (const auto& c : cases) {
    RecordFramer framer;
    std::vector<std::string> seen;
    RecordSink stopAtFirst = [&](std::string_view record) {
      seen.emplace_back(record);
      return false;
    };
    FrameResult result = FrameResult::kMore;
    for (const std::string& chunk : c.chunks) {
      result = framer.feed(chunk, stopAtFirst);
      if (result != FrameResult::kMore) break;
    }
    EXPECT_EQ(result, FrameResult::kStopped) << c.layout;
    EXPECT_EQ(seen, std::vector<std::string>{"a"}) << c.layout;
  }

  RecordFramer atEnd;
  EXPECT_EQ(atEnd.feed("last", [](std::string_view) { return false; }), FrameResult::kMore);
  EXPECT_EQ(atEnd.finish([](std::string_view) { return false; }), FrameResult::kStopped);
}

}  // namespace
