// The platform HTTP client against stand-in servers on 127.0.0.1: where
// redirects may lead, the overall limit on a whole answer, and the address
// pieces it builds and logs.
#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <mutex>

#include "fakeHttpServer.h"
#include "platform/httpClient.h"

using namespace std::chrono_literals;

namespace {

// A server that plays scripted answers in order and then answers 200 "done",
// recording what it saw.
class ScriptedServer {
 public:
  void queue(std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mutex_);
    for (ScriptedAnswer& answer : answers) script_.push_back(std::move(answer));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    script_.clear();
  }
  std::string url(std::string_view path = "/a") const {
    return server.baseUrl() + std::string(path);
  }

 private:
  std::mutex mutex_;
  std::deque<ScriptedAnswer> script_;

 public:
  // Last, so that its threads stop before the script goes away.
  FakeHttpServer server{[this](const RecordedRequest&, ResponseWriter& writer) {
    std::optional<ScriptedAnswer> next;
    {
      std::lock_guard lock(mutex_);
      if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    writer.respond(next ? *next : answerWith(200, "done"));
  }};
};

TEST(RedactedUrl, HidesTheUserInfoOnly) {
  static const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      {"https://bot:s3cret@matrix.example.org/_matrix", "https://***@matrix.example.org/_matrix"},
      {"http://token@127.0.0.1:8008", "http://***@127.0.0.1:8008"},
      {"https://a:b@c@host/x@y?z=@", "https://***@host/x@y?z=@"},
      {"https://matrix.example.org/a@b", "https://matrix.example.org/a@b"},
      {"not a url with user:pw@ in it", "not a url with user:pw@ in it"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedUrl(c.url), c.logged) << c.url;
}

TEST(PathSegment, EscapesAllThatCouldLeaveTheSegment) {
  static const struct {
    const char* text;
    const char* segment;
  } cases[] = {
      {"!abc:example.org", "!abc:example.org"},
      {"!$&'()*+,;=:@-._~AZaz09", "!$&'()*+,;=:@-._~AZaz09"},
      {"9223372036854775807", "9223372036854775807"},
      {"!abc:example.org/x", "!abc:example.org%2Fx"},
      {"...", "..."},
      {"#alias:example.org", "%23alias:example.org"},
      {"!r?access_token=x", "!r%3Faccess_token=x"},
      {"../../login", "..%2F..%2Flogin"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b%20c", "a%20b%2520c"},
      {"caf\xc3\xa9\r\n", "caf%C3%A9%0D%0A"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pathSegment(c.text), c.segment) << c.text;
}

TEST(HeaderNumber, TakesPlainDigitsOnly) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {
      {"0", 0},
      {" 42\t", 42},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"12 s", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    HttpResponse response{200, {}, {{"retry-after", c.value}}, {}};
    EXPECT_EQ(headerNumber(response, "retry-after"), c.number) << '"' << c.value << '"';
  }
  EXPECT_EQ(headerNumber(HttpResponse{}, "retry-after"), std::nullopt);
}

TEST(WholeAnswerRedirects, FollowsOnlyTheSameOriginAtMostFiveInARow) {
  ScriptedServer origin;
  ScriptedServer elsewhere;
  std::string here = origin.url("/b");
  static const struct {
    const char* name;
    std::vector<int> statuses;  // each a redirect to `target`
    bool toElsewhere;
    long finalStatus;
    const char* unfollowed;
    size_t originRequests;
  } cases[] = {
      {"307 to another port", {307}, true, 307, "redirect to another origin not followed", 1},
      {"301 then 302 on the same origin", {301, 302}, false, 200, "", 3},
      {"five in a row", {307, 308, 301, 302, 307}, false, 200, "", 6},
      {"a loop",
       {307, 307, 307, 307, 307, 307, 307},
       false,
       307,
       "more than 5 redirects in a row not followed",
       6},
  };
  size_t before = 0;
  for (const auto& c : cases) {
    std::vector<ScriptedAnswer> answers;
    for (int status : c.statuses) {
      answers.push_back(redirectTo(status, c.toElsewhere ? elsewhere.url("/b") : here));
    }
    origin.queue(std::move(answers));
    HttpRequest request{"PUT", origin.url(), {"Authorization: Bearer made-up"}, "{\"x\":1}"};
    HttpResult result = sendRequest(request);
    ASSERT_TRUE(result.response) << c.name << ": " << result.failure;
    EXPECT_EQ(result.response->status, c.finalStatus) << c.name;
    EXPECT_EQ(result.response->unfollowedRedirect, c.unfollowed) << c.name;

    std::vector<RecordedRequest> seen = origin.server.requests();
    ASSERT_EQ(seen.size() - before, c.originRequests) << c.name;
    for (size_t i = before; i < seen.size(); ++i) {
      // 301 and 302 keep the method and the body like 307 and 308.
      EXPECT_EQ(seen[i].method, "PUT") << c.name;
      EXPECT_EQ(seen[i].body, "{\"x\":1}") << c.name;
      EXPECT_EQ(seen[i].header("Authorization"), "Bearer made-up") << c.name;
    }
    before = seen.size();
    origin.clear();  // a loop leaves answers behind
  }
  EXPECT_TRUE(elsewhere.server.requests().empty());
}

TEST(WholeAnswerRedirects, AnotherSchemeOrHostIsAnotherOrigin) {
  ScriptedServer origin;
  std::string port = std::to_string(origin.server.port());
  for (std::string target : {"https://127.0.0.1:" + port + "/a", "http://localhost:" + port + "/a",
                             "ftp://127.0.0.1:" + port + "/a"}) {
    origin.queue({redirectTo(302, target)});
    HttpResult result = sendRequest({"POST", origin.url(), {}, "secret=1"});
    ASSERT_TRUE(result.response) << target;
    EXPECT_EQ(result.response->status, 302) << target;
    EXPECT_EQ(result.response->unfollowedRedirect, "redirect to another origin not followed")
        << target;
  }
  EXPECT_EQ(origin.server.requests().size(), 3u);
}

TEST(WholeAnswerRedirects, ARequestBoundToItsAddressFollowsNone) {
  ScriptedServer origin;
  // Relative, and with user-info, which the log must not show.
  std::string masked = origin.url("/b");
  masked.insert(masked.find("//") + 2, "***@");
  std::string withUser = origin.url("/b");
  withUser.insert(withUser.find("//") + 2, "user:pass@");
  for (const std::string& location : {std::string("/b"), withUser}) {
    origin.queue({redirectTo(307, location)});
    HttpRequest request{"GET", origin.url(), {}, {}};
    request.followRedirects = false;
    HttpResult result = sendRequest(request);
    ASSERT_TRUE(result.response) << location;
    EXPECT_EQ(result.response->status, 307) << location;
    EXPECT_EQ(result.response->unfollowedRedirect,
              "redirect to " + (location == "/b" ? origin.url("/b") : masked) + " not followed");
  }
  EXPECT_EQ(origin.server.requests().size(), 2u);
}

TEST(WholeAnswerLimit, ADrippedAnswerFailsAtTheOverallLimit) {
  ScriptedServer server;
  server.queue({drippedAnswer(200, std::string(600, 'x'), 1s)});
  auto started = std::chrono::steady_clock::now();
  HttpResult result = sendRequest({"GET", server.url(), {}, {}}, HttpLimits{60s, 2s});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(result.response);
  EXPECT_EQ(result.failure, "GET " + server.url() + ": no complete answer within 2000 ms");
  EXPECT_GE(took, 1900ms);

  // The same answer in time is read whole.
  server.queue({drippedAnswer(200, "abc", 10ms)});
  result = sendRequest({"GET", server.url(), {}, {}}, HttpLimits{60s, 2s});
  ASSERT_TRUE(result.response) << result.failure;
  EXPECT_EQ(result.response->body, "abc");
}

TEST(WholeAnswer, KeepsTheRetryAfterHeader) {
  ScriptedServer server;
  server.queue({answerWith(429, "{}", {{"Retry-After", "2"}}), answerWith(200, "{}")});
  EXPECT_EQ(responseHeader(*sendRequest({"GET", server.url(), {}, {}}).response, "retry-after"),
            "2");
  EXPECT_EQ(responseHeader(*sendRequest({"GET", server.url(), {}, {}}).response, "retry-after"),
            std::nullopt);
}

class StreamRedirects : public ::testing::Test {
 protected:
  StreamOutcome run(const std::string& url) {
    StreamTransfer transfer;
    return transfer.run(
        {"GET", url, {}, {}},
        [this](std::string_view chunk) {
          received.append(chunk);
          return true;
        },
        5s);
  }
  std::string received;
  ScriptedServer origin;
  ScriptedServer elsewhere;
};

TEST_F(StreamRedirects, FollowsTheSameOriginOnly) {
  origin.queue({redirectTo(302, origin.url("/b")), answerWith(200, "records")});
  StreamOutcome outcome = run(origin.url());
  EXPECT_EQ(outcome.end, StreamEnd::kBodyEnded);
  EXPECT_EQ(received, "records");
  ASSERT_EQ(origin.server.requests().size(), 2u);
  EXPECT_EQ(origin.server.requests()[1].path, "/b");

  received.clear();
  origin.queue({redirectTo(307, elsewhere.url())});
  outcome = run(origin.url());
  EXPECT_EQ(outcome.end, StreamEnd::kNotAccepted);
  EXPECT_EQ(outcome.status, 307);
  EXPECT_EQ(received, "");
  EXPECT_TRUE(elsewhere.server.requests().empty());

  std::vector<ScriptedAnswer> loop(8, redirectTo(301, origin.url()));
  origin.queue(std::move(loop));
  outcome = run(origin.url());
  EXPECT_EQ(outcome.end, StreamEnd::kNotAccepted);
  EXPECT_EQ(outcome.status, 301);
  EXPECT_EQ(origin.server.requests().size(), 3u + 6u);
}

TEST(HttpClientHeaders, KeepsTheFinalAnswersFieldsOnly) {
  FakeHttpServer server([](const RecordedRequest& request, ResponseWriter& writer) {
    if (request.path == "/first") {
      writer.respond(302, "", {{"Location", "/second"}, {"X-Rate-Limit-Remaining", "99"}});
    } else {
      writer.respond(200, "{}",
                     {{"Content-Type", "application/json"},
                      {"X-Rate-Limit-Remaining", "  7 "},
                      {"x-rate-limit-reset", "1766307600"}});
    }
  });
  HttpResult result = sendRequest({"GET", server.baseUrl() + "/first", {}, {}});
  ASSERT_TRUE(result.response) << result.failure;
  EXPECT_EQ(result.response->status, 200);
  EXPECT_EQ(responseHeader(*result.response, "x-rate-limit-remaining"), "7");
  EXPECT_EQ(responseHeader(*result.response, "x-rate-limit-reset"), "1766307600");
  EXPECT_EQ(responseHeader(*result.response, "location"), std::nullopt);
  EXPECT_EQ(responseHeader(*result.response, "X-Rate-Limit-Remaining"), std::nullopt)
      << "names are kept in lower case";
}

}  // namespace
