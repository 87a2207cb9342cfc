// What the X Chat poller knows of the people it hears from, for one run:
// their public keys (fetched once, handed whole to the helper when the set
// grows, fetched again when one of their events does not open) and their
// usernames (from the listings, else asked once). Main flow only.
#pragma once

#include <cstddef>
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

// Calls out of the cache, as functions so that the retry can be tested
// without X or Node; the real ones are fetchPublicKeys and the helper.
struct SenderKeyCalls {
  std::function<ApiAnswer<std::vector<XChatPublicKey>>(std::string_view userId)> fetch;
  // Gives the helper the whole set; the failure, or nullopt.
  std::function<std::optional<std::string>(const std::vector<XChatPublicKey>&)> giveAll;
  std::function<DecryptReply(const std::vector<std::string>& keyEvents,
                             const std::vector<std::string>& encoded,
                             const std::vector<size_t>& unencrypted)>
      decrypt;
};

struct DecryptedEvents {
  PollResult result;                    // kAnswer, or what stopped the poll
  std::vector<DecryptedEvent> results;  // one per event, when answered
};

class SenderKeys {
 public:
  // `keys` (by user ID) must outlive this; it is shared with the start.
  SenderKeys(std::map<std::string, std::vector<XChatPublicKey>>& keys, SenderKeyCalls calls);

  // Fetches the keys of `users` as `fetch` says; a user X answers with a
  // request error has none (logged). Then the helper gets the whole set.
  PollResult ensure(const std::set<std::string>& users, KeyFetch fetch);

  // Opens `events` with `keyEvents` beside them; an event that does not open
  // has its sender's keys fetched again, once, and is tried again.
  DecryptedEvents open(const std::vector<std::string>& keyEvents,
                       const std::vector<XChatEvent>& events);

  // The senders whose listed keys changed since this was last called.
  std::set<std::string> takeRenewed();

 private:
  std::map<std::string, std::vector<XChatPublicKey>>& keys_;
  SenderKeyCalls calls_;
  std::set<std::string> renewed_;
};

// Every key of `keys`, for the helper.
std::vector<XChatPublicKey> allKeys(const std::map<std::string, std::vector<XChatPublicKey>>& keys);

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
