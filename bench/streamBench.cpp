// Stream processing speed: a user-stream body of realistic records (tweets of
// 3-10 KB, direct messages, deletions and keep-alive line breaks) fed in the
// 16 KB pieces libcurl hands over, through the record framer alone, through
// the framer and the classifier, and through a bare memchr CR LF split that
// marks the ceiling; beside them simdjson's own parse of the same records, the
// floor under any classifier that checks each record whole. The ratios to the
// ceiling are printed after the table.
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "benchFlags.h"
#include "twitter_api/recordFramer.h"
#include "twitter_api/streamMessage.h"

namespace {

using Json = nlohmann::ordered_json;

// libcurl's largest write-callback piece (CURL_MAX_WRITE_SIZE).
constexpr size_t kChunkSize = 16 * 1024;
constexpr size_t kRecordsInBody = 1500;
constexpr size_t kSmallestTweet = 3 * 1024;
constexpr size_t kLargestTweet = 10 * 1024;
constexpr double kMiB = 1024 * 1024;

const std::array<std::string_view, 24> kWords{
    "the",    "wren",     "sang",       "at",          "dawn",    "over",
    "garden", "café",     "Köln",       "naïve",       "déjà vu", "東京",
    "🐦",      "👍",        "\"quoted\"", "line\nbreak", "#birds",  "spring",
    "feeder", "nest-box", "tomorrow",   "São Paulo",   "€12",     "https://t.co/x1Y2z3"};

// Writes the records of the body from a fixed seed, so every run measures the
// same bytes: of every hundred, 60 tweets, 10 direct messages, 25 deletions
// and 5 keep-alives (returned as empty records).
class RecordWriter {
 public:
  std::string next() {
    unsigned roll = pick(0, 99);
    if (roll < 5) return "";
    if (roll < 65) return tweetText();
    if (roll < 75) return dump(directMessage());
    return dump(deletion());
  }

 private:
  unsigned pick(unsigned low, unsigned high) {
    return std::uniform_int_distribution<unsigned>(low, high)(random_);
  }
  std::uint64_t nextId() { return id_ += pick(1, 5000); }

  // Twitter escapes some bodies to ASCII and sends others as UTF-8.
  std::string dump(const Json& value) {
    return value.dump(-1, ' ', pick(0, 1) == 1, Json::error_handler_t::replace);
  }

  std::string sentence(unsigned words) {
    std::string text;
    for (unsigned i = 0; i < words; ++i) {
      if (i > 0) text += ' ';
      text += kWords[pick(0, kWords.size() - 1)];
    }
    return text;
  }

  Json user() {
    std::uint64_t id = pick(10000, 900000000);
    std::string screenName = "user" + std::to_string(id % 100000);
    std::string image =
        "https://pbs.twimg.com/profile_images/" + std::to_string(id) + "/a_normal.jpg";
    return {
        {"id", id},
        {"id_str", std::to_string(id)},
        {"name", sentence(2)},
        {"screen_name", screenName},
        {"location", sentence(pick(0, 3))},
        {"url", "https://example.org/" + screenName},
        {"description", sentence(pick(5, 25))},
        {"translator_type", "none"},
        {"protected", false},
        {"verified", pick(0, 9) == 0},
        {"followers_count", pick(0, 90000)},
        {"friends_count", pick(0, 5000)},
        {"listed_count", pick(0, 300)},
        {"favourites_count", pick(0, 40000)},
        {"statuses_count", pick(0, 90000)},
        {"created_at", "Wed Aug 27 13:08:45 +0000 2008"},
        {"utc_offset", nullptr},
        {"time_zone", nullptr},
        {"geo_enabled", true},
        {"lang", nullptr},
        {"contributors_enabled", false},
        {"is_translator", false},
        {"profile_background_color", "C0DEED"},
        {"profile_background_image_url", "http://abs.twimg.com/images/themes/theme1/bg.png"},
        {"profile_background_image_url_https", "https://abs.twimg.com/images/themes/theme1/bg.png"},
        {"profile_background_tile", false},
        {"profile_link_color", "1DA1F2"},
        {"profile_sidebar_border_color", "C0DEED"},
        {"profile_sidebar_fill_color", "DDEEF6"},
        {"profile_text_color", "333333"},
        {"profile_use_background_image", true},
        {"profile_image_url", image},
        {"profile_image_url_https", image},
        {"profile_banner_url", "https://pbs.twimg.com/profile_banners/" + std::to_string(id)},
        {"default_profile", true},
        {"default_profile_image", false},
        {"following", nullptr},
        {"follow_request_sent", nullptr},
        {"notifications", nullptr}};
  }

  Json indices() {
    unsigned start = pick(0, 200);
    return {start, start + pick(3, 20)};
  }

  Json entities() {
    Json hashtags = Json::array(), urls = Json::array(), mentions = Json::array();
    for (unsigned i = pick(0, 3); i > 0; --i) {
      hashtags.push_back({{"text", sentence(1)}, {"indices", indices()}});
    }
    for (unsigned i = pick(0, 2); i > 0; --i) {
      urls.push_back({{"url", "https://t.co/abcDEF1234"},
                      {"expanded_url", "https://example.org/articles/" + std::to_string(nextId())},
                      {"display_url", "example.org/articles/…"},
                      {"indices", indices()}});
    }
    for (unsigned i = pick(0, 3); i > 0; --i) {
      std::uint64_t id = nextId();
      mentions.push_back({{"screen_name", "friend" + std::to_string(id % 1000)},
                          {"name", sentence(2)},
                          {"id", id},
                          {"id_str", std::to_string(id)},
                          {"indices", indices()}});
    }
    return {{"hashtags", hashtags},
            {"urls", urls},
            {"user_mentions", mentions},
            {"symbols", Json::array()}};
  }

  Json media() {
    std::uint64_t id = nextId();
    std::string address = "https://pbs.twimg.com/media/" + std::to_string(id) + ".jpg";
    Json size = {{"w", 1200}, {"h", 900}, {"resize", "fit"}};
    return {{"id", id},
            {"id_str", std::to_string(id)},
            {"indices", indices()},
            {"media_url", address},
            {"media_url_https", address},
            {"url", "https://t.co/MeDiA98765"},
            {"display_url", "pic.twitter.com/MeDiA98765"},
            {"expanded_url", "https://twitter.com/user/status/" + std::to_string(id) + "/photo/1"},
            {"type", "photo"},
            {"sizes",
             {{"thumb", {{"w", 150}, {"h", 150}, {"resize", "crop"}}},
              {"small", size},
              {"medium", size},
              {"large", size}}}};
  }

  Json tweet(bool nested) {
    std::uint64_t id = nextId();
    Json value{{"created_at", "Tue Mar 05 09:16:30 +0000 2019"},
               {"id", id},
               {"id_str", std::to_string(id)},
               {"text", sentence(pick(6, 40))},
               {"source", "<a href=\"https://mobile.twitter.com\" rel=\"nofollow\">Web App</a>"},
               {"truncated", false},
               {"in_reply_to_status_id", nullptr},
               {"in_reply_to_status_id_str", nullptr},
               {"in_reply_to_user_id", nullptr},
               {"in_reply_to_user_id_str", nullptr},
               {"in_reply_to_screen_name", nullptr},
               {"user", user()},
               {"geo", nullptr},
               {"coordinates", nullptr},
               {"place", nullptr},
               {"contributors", nullptr},
               {"is_quote_status", false}};
    if (!nested && pick(0, 99) < 35) value["retweeted_status"] = tweet(true);
    value["quote_count"] = pick(0, 50);
    value["reply_count"] = pick(0, 50);
    value["retweet_count"] = pick(0, 5000);
    value["favorite_count"] = pick(0, 9000);
    value["entities"] = entities();
    if (pick(0, 99) < 40) {
      Json all = Json::array();
      for (unsigned i = pick(1, 4); i > 0; --i) all.push_back(media());
      value["extended_entities"] = {{"media", all}};
    }
    value["favorited"] = false;
    value["retweeted"] = false;
    value["filter_level"] = "low";
    value["lang"] = "en";
    if (!nested) value["timestamp_ms"] = "1551777390000";
    return value;
  }

  std::string tweetText() {
    for (;;) {
      std::string text = dump(tweet(false));
      if (text.size() >= kSmallestTweet && text.size() <= kLargestTweet) return text;
    }
  }

  Json directMessage() {
    std::uint64_t id = nextId();
    Json sender = user(), recipient = user();
    return {{"direct_message",
             {{"id", id},
              {"id_str", std::to_string(id)},
              {"text", sentence(pick(3, 40))},
              {"sender_id", sender["id"]},
              {"sender_id_str", sender["id_str"]},
              {"sender_screen_name", sender["screen_name"]},
              {"recipient_id", recipient["id"]},
              {"recipient_id_str", recipient["id_str"]},
              {"recipient_screen_name", recipient["screen_name"]},
              {"created_at", "Tue Mar 05 09:15:00 +0000 2019"},
              {"sender", sender},
              {"recipient", recipient},
              {"entities", entities()}}}};
  }

  Json deletion() {
    std::uint64_t id = nextId(), owner = pick(10000, 900000000);
    return {{"delete",
             {{"status",
               {{"id", id},
                {"id_str", std::to_string(id)},
                {"user_id", owner},
                {"user_id_str", std::to_string(owner)}}},
              {"timestamp_ms", "1551777390123"}}}};
  }

  std::mt19937 random_{20190305};
  std::uint64_t id_ = 1102900000000000000;
};

struct StreamBody {
  std::string bytes;
  size_t records = 0;  // non-empty ones
};

const StreamBody& streamBody() {
  static const StreamBody body = [] {
    StreamBody made;
    RecordWriter writer;
    for (size_t i = 0; i < kRecordsInBody; ++i) {
      std::string record = writer.next();
      if (!record.empty()) ++made.records;
      made.bytes += record;
      made.bytes += "\r\n";
    }
    return made;
  }();
  return body;
}

template <typename Feed>
void forEachChunk(std::string_view body, Feed&& feed) {
  for (size_t at = 0; at < body.size(); at += kChunkSize) feed(body.substr(at, kChunkSize));
}

void reportThroughput(benchmark::State& state, size_t records) {
  const StreamBody& body = streamBody();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.bytes.size()));
  state.counters["records"] = benchmark::Counter(static_cast<double>(state.iterations() * records),
                                                 benchmark::Counter::kIsRate);
}

// The ceiling: find each CR LF with memchr and count the non-empty records,
// carrying a CR that ends one chunk over to the next.
void BM_CrLfSplitMemchr(benchmark::State& state) {
  const StreamBody& body = streamBody();
  size_t records = 0;
  for (auto _ : state) {
    records = 0;
    size_t recordLength = 0;
    bool crPending = false;
    forEachChunk(body.bytes, [&](std::string_view chunk) {
      const char* at = chunk.data();
      const char* end = at + chunk.size();
      if (crPending && *at == '\n') {
        if (recordLength > 1) ++records;
        recordLength = 0;
        ++at;
      }
      crPending = false;
      while (at < end) {
        const char* cr = static_cast<const char*>(std::memchr(at, '\r', end - at));
        if (cr == nullptr) {
          recordLength += end - at;
          break;
        }
        if (cr + 1 == end) {
          recordLength += end - at;
          crPending = true;
          break;
        }
        recordLength += cr - at;
        if (cr[1] == '\n') {
          if (recordLength > 0) ++records;
          recordLength = 0;
          at = cr + 2;
        } else {
          ++recordLength;
          at = cr + 1;
        }
      }
    });
    benchmark::DoNotOptimize(records);
  }
  if (records != body.records) state.SkipWithError("the memchr split miscounted the records");
  reportThroughput(state, body.records);
}

void BM_Framing(benchmark::State& state) {
  const StreamBody& body = streamBody();
  size_t records = 0;
  RecordSink count = [&](std::string_view record) {
    benchmark::DoNotOptimize(record.data());
    ++records;
    return true;
  };
  for (auto _ : state) {
    records = 0;
    RecordFramer framer;
    forEachChunk(body.bytes, [&](std::string_view chunk) { framer.feed(chunk, count); });
    framer.finish(count);
  }
  if (records != body.records) state.SkipWithError("the framer miscounted the records");
  reportThroughput(state, body.records);
}

void BM_FramingAndClassification(benchmark::State& state) {
  const StreamBody& body = streamBody();
  std::array<size_t, static_cast<size_t>(StreamKind::kFailure) + 1> counts{};
  auto kinds = [&](StreamKind kind) -> size_t& { return counts[static_cast<size_t>(kind)]; };
  RecordSink classify = [&](std::string_view record) {
    ++kinds(classifyRecord(record).kind);
    return true;
  };
  for (auto _ : state) {
    counts.fill(0);
    RecordFramer framer;
    forEachChunk(body.bytes, [&](std::string_view chunk) { framer.feed(chunk, classify); });
    framer.finish(classify);
  }
  if (kinds(StreamKind::kFailure) != 0 || kinds(StreamKind::kOther) != 0 ||
      kinds(StreamKind::kTweet) + kinds(StreamKind::kDirectMessage) +
              kinds(StreamKind::kStatusDeletion) !=
          body.records) {
    state.SkipWithError("a generated record was not classified as made");
  }
  reportThroughput(state, body.records);
}

// simdjson's DOM parse of each record, already split out, with one reused
// parser: what checking the records whole costs before any classifying.
void BM_SimdjsonParseOnly(benchmark::State& state) {
  const StreamBody& body = streamBody();
  std::vector<std::string_view> records;
  RecordFramer framer;
  RecordSink keep = [&](std::string_view record) {
    records.push_back(record);
    return true;
  };
  // Whole body in one chunk, so every record is a view of it.
  framer.feed(body.bytes, keep);
  framer.finish(keep);
  simdjson::dom::parser parser;
  size_t refused = 0;
  for (auto _ : state) {
    refused = 0;
    for (std::string_view record : records) {
      refused += parser.parse(record.data(), record.size()).error() != simdjson::SUCCESS;
    }
  }
  if (records.size() != body.records || refused != 0) {
    state.SkipWithError("simdjson did not take every generated record");
  }
  reportThroughput(state, body.records);
}

BENCHMARK(BM_CrLfSplitMemchr);
BENCHMARK(BM_Framing);
BENCHMARK(BM_FramingAndClassification);
BENCHMARK(BM_SimdjsonParseOnly);

// Prints the table as usual (in colour on a terminal) and keeps each
// benchmark's bytes per second: the median when there were repetitions,
// otherwise the single run.
class ThroughputKeeper : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.run_name.function_name;
      if (median || !medians_.contains(name)) bytesPerSecond_[name] = rate->second;
      if (median) medians_[name] = true;
    }
  }

  void printRatios() const {
    auto ceiling = bytesPerSecond_.find("BM_CrLfSplitMemchr");
    if (ceiling == bytesPerSecond_.end() || ceiling->second <= 0) return;
    std::printf("\nRatio to the memchr CR LF split (same run):\n");
    for (const char* name : {"BM_Framing", "BM_FramingAndClassification", "BM_SimdjsonParseOnly"}) {
      auto rate = bytesPerSecond_.find(name);
      if (rate == bytesPerSecond_.end()) continue;
      std::printf("  %-30s %9.1f MiB/s  %6.1f %%\n", name, rate->second / kMiB,
                  100.0 * rate->second / ceiling->second);
    }
    std::printf("  %-30s %9.1f MiB/s  (ceiling)\n", "BM_CrLfSplitMemchr", ceiling->second / kMiB);
    auto classified = bytesPerSecond_.find("BM_FramingAndClassification");
    if (classified != bytesPerSecond_.end()) {
      std::printf("framing + classification: %.1f MiB/s   goal >= 1024 MiB/s: %s\n",
                  classified->second / kMiB, classified->second >= kMiB * 1024 ? "met" : "MISSED");
    }
  }

 private:
  std::map<std::string, double> bytesPerSecond_;
  std::map<std::string, bool> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!initialiseBenchmarks(argc, argv)) return 1;
  const StreamBody& body = streamBody();
  std::printf("stream body: %zu records (%zu non-empty), %.2f MiB, fed in %zu-byte chunks\n",
              kRecordsInBody, body.records, static_cast<double>(body.bytes.size()) / kMiB,
              kChunkSize);
  ThroughputKeeper reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
