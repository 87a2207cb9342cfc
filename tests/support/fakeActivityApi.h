// The stand-in X Activity API, served by the X Chat stand-in on its own
// server: the app-only token (POST oauth2/token, client_credentials, the
// consumer key and secret as Basic), the subscriptions (list with paging,
// create with a user-context token, delete) and the stream (the app token
// only), whose chat.received deliveries carry the world's really encrypted
// events. Deliveries go into a log on the stand-in's own clock, so a
// reconnect's backfill_minutes replays what it covers. Counts what X bills:
// one per chat.received delivered. Safe from any thread; the handler runs
// on the server's connection threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakeHttpServer.h"
#include "fakeTokenEndpoint.h"
#include "oauthCheck.h"

inline constexpr std::string_view kAppTokenPath = "/oauth2/token";

class FakeActivityApi {
 public:
  FakeActivityApi(const nlohmann::json& world, const TwitterKeys& keys,
                  const FakeTokenEndpoint& userTokens);

  // Whether `request` is one of this API's.
  static bool serves(const RecordedRequest& request);
  // Answers it; `origin` is the server's "http://127.0.0.1:PORT".
  void handle(const RecordedRequest& request, ResponseWriter& writer, const std::string& origin);

  // chat.received for every event of script step `step` that someone other
  // than the account sent: logged now, and written to every open stream.
  void deliverStep(int step);
  // `record` (one line, no CR LF) logged and written as it is.
  void deliverRecord(std::string record);
  // The delivery of world event `event` of `conversation`, as X shapes it.
  nlohmann::json deliveryOf(const nlohmann::json& conversation, const nlohmann::json& event) const;
  std::vector<std::string> deliveryLog() const;
  // When each logged delivery's bytes were first handed to a stream's socket,
  // in log order; the clock's epoch for those not written yet.
  std::vector<std::chrono::steady_clock::time_point> deliveryWriteTimes() const;

  void advanceClock(std::chrono::seconds by);  // the clock the log and backfill use
  void dropStreams();                          // closes every open stream at once
  void setStreamsSilent(bool silent);          // no keep-alives (nor deliveries) while set
  void setKeepAliveInterval(std::chrono::milliseconds interval);  // 20 s by default
  void refuseWith403(bool refuse);  // subscriptions and stream: not for this access level
  // While set, a new stream connection waits before it is answered, its
  // backfill still to be read: time for deliveries to arrive "meanwhile".
  void holdNewStreams(bool hold);
  bool waitForHeldStreams(int count, std::chrono::milliseconds timeout) const;
  void expireAppToken();  // the live app token is refused from now on
  void setSubscriptionsPageSize(size_t size);
  // A subscription made elsewhere (another tool of the same app).
  std::string addSubscription(std::string eventType, std::string userId, std::string tag);

  int appTokenGrants() const;
  std::vector<std::string> issuedAppTokens() const;
  int subscriptionsCreated() const;
  nlohmann::json subscriptions() const;  // as listed
  int streamConnects() const;            // accepted ones
  int openStreams() const;
  std::vector<std::string> backfillAsked() const;  // per connect; "" when none
  size_t billedDeliveries() const;                 // distinct event_uuid written on a stream
  void startBillingDay();  // deliveries written from now on are billed again
  // Requests refused for a wrong authorization, each with what was wrong.
  std::vector<std::string> faults() const;
  bool waitForStreamConnects(int count, std::chrono::milliseconds timeout) const;
  bool waitForOpenStreams(int count, std::chrono::milliseconds timeout) const;

 private:
  struct Logged {
    std::chrono::seconds at;
    std::string record;
    std::string uuid;
    std::chrono::steady_clock::time_point firstWritten{};
  };

  ScriptedAnswer tokenAnswer(const RecordedRequest& request);
  ScriptedAnswer subscriptionsAnswer(const RecordedRequest& request, const std::string& origin);
  void stream(const RecordedRequest& request, ResponseWriter& writer);
  bool isAppToken(const RecordedRequest& request) const;
  bool isUserContext(const RecordedRequest& request, const std::string& origin) const;
  ScriptedAnswer refused(int status, std::string fault);

  const nlohmann::json world_;
  const TwitterKeys keys_;
  const FakeTokenEndpoint& userTokens_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::chrono::seconds clock_{0};
  std::vector<Logged> log_;
  std::set<std::string> billed_;
  std::chrono::milliseconds keepAlive_{20000};
  bool silent_ = false;
  bool refuse403_ = false;
  bool holdNew_ = false;
  int held_ = 0;
  std::uint64_t drops_ = 0;
  std::string liveAppToken_;
  std::vector<std::string> issued_;
  nlohmann::json subscriptions_ = nlohmann::json::array();
  std::uint64_t nextSubscription_ = 1976325569252868096;
  size_t pageSize_ = 100;
  int created_ = 0;
  int connects_ = 0;
  int open_ = 0;
  std::vector<std::string> backfill_;
  std::vector<std::string> faults_;
};
