#include <gtest/gtest.h>

#include "fakeHttpServer.h"
#include "platform/httpClient.h"

namespace {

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
