// Signing speed: signatures per second through signedCopy() for the two
// requests the relay signs, the user stream and the account check, with
// credentials of the usual lengths.
#include <benchmark/benchmark.h>

#include "benchFlags.h"
#include "twitter_api/accountRequest.h"
#include "twitter_api/oauthSigner.h"
#include "twitter_api/twitterClient.h"
#include "twitter_api/userStream.h"

namespace {

// Credentials of the usual lengths: the example ones of Twitter's "Creating a
// signature" page (developer.twitter.com, OAuth 1.0a).
TwitterClient benchClient() {
  return TwitterClient{{"xvz1evFS4wEEPTGEFPHBog", "kAcSOqF21Fu85e7zjz7ZN2U4ZRhfV3WpwPAoE3Z7kBw",
                        "370773112-GmHxMAgYyLbNEtIKZeRNFsMKPR9EyMZeS9weJAEb",
                        "LswwdoUaIvS8ltyTt5jkRh4J50vUPVVHtR2YPi5kE"},
                       twitterBaseAddress("", kDefaultApiEndpoint),
                       twitterBaseAddress("", kDefaultStreamEndpoint),
                       twitterBaseAddress("", kDefaultApiEndpoint, "2/")};
}

void signRepeatedly(benchmark::State& state, const TwitterClient& client,
                    const HttpRequest& request) {
  for (auto _ : state) {
    std::optional<HttpRequest> signedRequest = signedCopy(client.credentials, request);
    if (!signedRequest) {
      state.SkipWithError("the request could not be signed");
      break;
    }
    benchmark::DoNotOptimize(signedRequest->headers.back().data());
  }
  state.counters["signatures"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SignStreamRequest(benchmark::State& state) {
  TwitterClient client = benchClient();
  // The request UserStream::open() builds.
  HttpRequest request{
      "GET", client.streamBase + "user.json", {std::string("User-Agent: ") + kStreamUserAgent}, {}};
  signRepeatedly(state, client, request);
}

void BM_SignAccountCheck(benchmark::State& state) {
  TwitterClient client = benchClient();
  signRepeatedly(state, client, verifyCredentialsRequest(client));
}

BENCHMARK(BM_SignStreamRequest);
BENCHMARK(BM_SignAccountCheck);

}  // namespace

int main(int argc, char** argv) {
  if (!initialiseBenchmarks(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
