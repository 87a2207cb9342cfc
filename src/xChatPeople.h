// What the X Chat poller knows of the people it hears from, for one run:
// their public keys (fetched once, handed to the helper with each decrypt of
// their events, fetched again when one of their events does not open, the
// least recently used dropped beyond a bound) and their usernames (from the
// listings, else asked once). Main flow only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "twitter_api/xChatApi.h"
#include "twitter_api/xChatHelper.h"
#include "xChatWalks.h"

enum class KeyFetch {
  kWhenMissing,  // only users the cache lacks
  kAgain,        // every user named, cached or not
};

// The indexes of the events the page gives no conversation_key_version.
std::vector<size_t> unencryptedIndexes(const std::vector<const XChatEvent*>& events);

// Users beside the account whose keys stay cached: the engine's cost per
// event does not depend on it, only the memory and the refetches do.
inline constexpr size_t kMostCachedSenders = 1000;

// Calls out of the cache, as functions so that the retry can be tested
// without X or Node; the real ones are fetchPublicKeys and the helper.
struct SenderKeyCalls {
  std::function<ApiAnswer<std::vector<XChatPublicKey>>(std::string_view userId)> fetch;
  // Verifies against `signingKeys` alone.
  std::function<DecryptReply(
      const std::vector<std::string>& keyEvents, const std::vector<std::string>& encoded,
      const std::vector<XChatPublicKey>& signingKeys, const std::vector<size_t>& unencrypted)>
      decrypt;
};

struct DecryptedEvents {
  PollResult result;                    // kAnswer, or what stopped the poll
  std::vector<DecryptedEvent> results;  // one per event, when answered
};

class SenderKeys {
 public:
  // `keys` (by user ID) must outlive this; it is shared with the start, which
  // puts the account's own keys (`accountId`) in it. Those go with every
  // decrypt and are never dropped; of the other users, at most `mostCached`
  // keep their keys, the least recently used dropped first.
  SenderKeys(std::map<std::string, std::vector<XChatPublicKey>>& keys, std::string accountId,
             SenderKeyCalls calls, size_t mostCached = kMostCachedSenders);

  // Fetches the keys of `users` as `fetch` says; a user X answers with a
  // request error has none (logged). `users` count as just used.
  PollResult ensure(const std::set<std::string>& users, KeyFetch fetch);

  // Opens `events` with `keyEvents` beside them; an event that does not open
  // has its sender's keys fetched again, once, and is tried again.
  DecryptedEvents open(const std::vector<std::string>& keyEvents,
                       const std::vector<XChatEvent>& events);

  // Opens `encoded` as encrypted events sent by `senders`, with no retry:
  // each must verify.
  DecryptedEvents openSigned(const std::vector<std::string>& keyEvents,
                             const std::vector<std::string>& encoded,
                             const std::set<std::string>& senders);

  // The senders whose listed keys changed since this was last called.
  std::set<std::string> takeRenewed();

 private:
  // The cached keys of `senders` and the account's, for one decrypt.
  std::vector<XChatPublicKey> keysFor(const std::set<std::string>& senders) const;
  // Drops the least recently used users, but none used since `since`.
  void dropBeyondBound(std::uint64_t since);

  std::map<std::string, std::vector<XChatPublicKey>>& keys_;
  std::string accountId_;
  SenderKeyCalls calls_;
  size_t mostCached_;
  std::set<std::string> renewed_;
  std::map<std::string, std::uint64_t> lastUsed_;  // by user ID: the ensure() that last named them
  std::uint64_t ensures_ = 0;
};

class XChatUsernames {
 public:
  // Asks 2/users/{id}; empty when X names no one.
  using Fetch = std::function<std::string(std::string_view userId)>;
  explicit XChatUsernames(Fetch fetch) : fetch_(std::move(fetch)) {}

  // Names a listing gave.
  void note(const std::map<std::string, std::string>& usernames);
  // The user's name: as listed, else asked once; the user ID when X names none.
  std::string of(const std::string& userId);

 private:
  Fetch fetch_;
  std::map<std::string, std::string> names_;
};
