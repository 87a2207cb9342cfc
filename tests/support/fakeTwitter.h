// The stand-in Twitter: a REST server answering account/verify_credentials
// and a separate user-stream server playing a script of connection attempts,
// each request's OAuth header checked by oauthCheck.h. Safe from any thread;
// the handlers run on the servers' connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fakeHttpServer.h"
#include "oauthCheck.h"

inline constexpr std::string_view kOwnerScreenName = "wrenowner";
inline constexpr std::string_view kAccountPath = "/1.1/account/verify_credentials.json";
inline constexpr std::string_view kUserStreamPath = "/1.1/user.json";

// One step of a streamed answer.
struct StreamStep {
  enum class Kind { kRecord, kBodyBytes, kWireBytes, kPause, kHold, kDrop, kEnd };
  Kind kind = Kind::kRecord;
  std::string bytes;
  std::chrono::milliseconds pause{0};
};

StreamStep writeRecord(std::string record);  // the record and "\r\n", as one chunk
StreamStep writeBytes(std::string bytes);    // body bytes as one chunk, e.g. half a record
StreamStep writeWire(std::string bytes);     // bytes on the connection as they are
StreamStep pauseFor(std::chrono::milliseconds duration);
// Sends nothing until FakeTwitter::releaseHeldStreams(), then goes on.
StreamStep holdStream();
StreamStep dropStream();  // closes the connection, e.g. in the middle of a record
StreamStep endStream();   // ends the body cleanly

// What one connection to the user stream gets: a refusal (status and body,
// then the connection is closed), no answer at all (held until the client
// leaves), or a 200 whose chunked body plays `steps`. Steps that run out
// without ending or dropping the stream hold it, as a real stream stays open;
// a release then ends the body cleanly.
struct StreamAttempt {
  int status = 200;  // 0: no answer at all
  std::string body;
  std::vector<StreamStep> steps;
};

StreamAttempt refusedAttempt(int status, std::string body = {});
StreamAttempt unansweredAttempt();
StreamAttempt streamingAttempt(std::vector<StreamStep> steps);

// What the attempts after the script get.
enum class AfterScript { kHoldOpen, kRefuseWith401 };

struct TwitterRequest {
  RecordedRequest request;
  OAuthCheck oauth;
  std::string userAgent;
};

// Realistic objects and stream records (compact JSON, no line breaks).
nlohmann::ordered_json userObject(std::string_view screenName);
std::string defaultAccountJson();
std::string dmRecord(std::string_view sender, std::string_view text, std::string_view createdAt,
                     std::string_view recipient = kOwnerScreenName);
std::string tweetRecord(std::string_view screenName, std::string_view text,
                        std::string_view createdAt, int retweetCount = 0);
std::string eventRecord(std::string_view event, std::string_view source, std::string_view target);
std::string deleteRecord(std::uint64_t statusId, std::string_view screenName);
std::string friendsRecord(const std::vector<std::uint64_t>& ids);

class FakeTwitter {
 public:
  explicit FakeTwitter(TwitterKeys keys = {});

  const TwitterKeys& keys() const { return keys_; }
  // The settings values: "http://127.0.0.1:PORT/".
  std::string apiEndpoint() const { return apiServer_.baseUrl() + "/"; }
  std::string streamEndpoint() const { return streamServer_.baseUrl() + "/"; }

  // The verify_credentials answer; by default 200 and defaultAccountJson().
  void setAccountAnswer(ScriptedAnswer answer);
  // Adds attempts to the end of the user-stream script.
  void queueStreamAttempts(std::vector<StreamAttempt> attempts);
  void setAfterScript(AfterScript after);
  // Requests whose OAuth check fails get 401 (the default) or are served.
  void setRejectBadSignatures(bool reject);
  // Lets every stream that is held at this moment go on.
  void releaseHeldStreams();
  // Waits until `count` streams are held, so that a release reaches them.
  bool waitForHeldStreams(size_t count, std::chrono::milliseconds timeout) const;

  // The requests to each server with their checks, in arrival order. Each
  // request to the stream server is a connection attempt.
  std::vector<TwitterRequest> apiRequests() const;
  std::vector<TwitterRequest> streamRequests() const;
  std::vector<std::chrono::steady_clock::time_point> streamAttemptTimes() const;
  bool waitForApiRequests(size_t count, std::chrono::milliseconds timeout) const;
  bool waitForStreamAttempts(size_t count, std::chrono::milliseconds timeout) const;

  FakeHttpServer& apiServer() { return apiServer_; }
  FakeHttpServer& streamServer() { return streamServer_; }

 private:
  TwitterRequest checked(const RecordedRequest& request, const FakeHttpServer& server) const;
  void handleApi(const RecordedRequest& request, ResponseWriter& writer);
  void handleStream(const RecordedRequest& request, ResponseWriter& writer);
  void play(const StreamAttempt& attempt, ResponseWriter& writer);
  bool hold(ResponseWriter& writer);

  const TwitterKeys keys_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  ScriptedAnswer accountAnswer_;
  std::deque<StreamAttempt> script_;
  AfterScript after_ = AfterScript::kHoldOpen;
  bool rejectBadSignatures_ = true;
  std::uint64_t releases_ = 0;
  size_t held_ = 0;  // streams in a hold step now
  std::vector<TwitterRequest> apiRequests_;
  std::vector<TwitterRequest> streamRequests_;
  // Last, so that their threads stop before the state they use goes away.
  FakeHttpServer apiServer_;
  FakeHttpServer streamServer_;
};
