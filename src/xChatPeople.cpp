/*
 * Keeps public keys and display names by user ID, and opens batches of events with those keys.
 * Each opening first makes sure the senders' keys are cached, then sends one decrypt call whose
 * results are matched to the events by position; open() adds a second round for the events that
 * failed. Every ensure() call advances a counter that serves as the clock for dropping old
 * entries, and notes whose keys changed until takeRenewed() collects them. Names are looked up at
 * most once and kept, with the ID standing in for an unknown one.
 */
#include "xChatPeople.h"

#include "platform/logLine.h"

// The indexes are positions in the list passed in, so a retry with fewer events needs its own
// call.
std::vector<size_t> unencryptedIndexes(const std::vector<const XChatEvent*>& events) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]->keyVersion.empty()) indexes.push_back(i);
  }
  return indexes;
}

SenderKeys::SenderKeys(std::map<std::string, std::vector<XChatPublicKey>>& keys,
                       std::string accountId, SenderKeyCalls calls, size_t mostCached)
    : keys_(keys),
      accountId_(std::move(accountId)),
      calls_(std::move(calls)),
      mostCached_(mostCached) {}

namespace {

// Comparing sets ignores the order and repetition of the listed keys, while a new signing key
// under an old version still shows as a change.
std::set<std::string> versionsOf(const std::vector<XChatPublicKey>& keys) {
  std::set<std::string> versions;
  for (const XChatPublicKey& key : keys)
    versions.insert(key.publicKeyVersion + key.signingPublicKey);
  return versions;
}

}  // namespace

std::vector<XChatPublicKey> SenderKeys::keysFor(const std::set<std::string>& senders) const {
  std::vector<XChatPublicKey> keys;
  auto add = [&](const std::string& user) {
    auto known = keys_.find(user);
    if (known != keys_.end()) keys.insert(keys.end(), known->second.begin(), known->second.end());
  };
  // The account's keys come first and are skipped in the loop, so they go in once even when the
  // account is among the senders.
  add(accountId_);
  for (const std::string& sender : senders) {
    if (sender != accountId_) add(sender);
  }
  return keys;
}

// The account is not counted against the bound. With a bound of 2 and users last named by calls 1,
// 2 and 3, a `since` of 3 drops the first; the one named by call 3 could not be dropped.
void SenderKeys::dropBeyondBound(std::uint64_t since) {
  size_t others = keys_.size() - keys_.count(accountId_);
  while (others > mostCached_) {
    auto oldest = lastUsed_.end();
    for (auto user = lastUsed_.begin(); user != lastUsed_.end(); ++user) {
      if (user->second < since && (oldest == lastUsed_.end() || user->second < oldest->second)) {
        oldest = user;
      }
    }
    // Everyone cached is needed by the request at hand: the bound waits.
    if (oldest == lastUsed_.end()) return;
    // The keys go first, because the ID is read from the lastUsed_ entry that the next line
    // destroys.
    keys_.erase(oldest->first);
    lastUsed_.erase(oldest);
    --others;
  }
}

PollResult SenderKeys::ensure(const std::set<std::string>& users, KeyFetch fetch) {
  // All users named in one call share this number, which is what protects them from
  // dropBeyondBound() at the end.
  const std::uint64_t now = ++ensures_;
  for (const std::string& user : users) {
    if (user.empty()) continue;
    if (user != accountId_) lastUsed_[user] = now;
    // An empty key list counts as cached, so a user found to have no keys is not asked for again
    // until kAgain or a drop.
    if (fetch == KeyFetch::kWhenMissing && keys_.count(user)) continue;
    ApiAnswer<std::vector<XChatPublicKey>> answer = calls_.fetch(user);
    PollResult result = resultOf(answer);
    // A user X answers for with a request error (gone, suspended) has no
    // keys: that user's events fail to verify and are logged, rather than
    // stopping every poll.
    if (isRequestError(result)) {
      logLine(answer.failure + "; the events of user " + user + " cannot be verified");
      answer.body.clear();
    } else if (answer.outcome != ApiOutcome::kAnswer) {
      return result;
    }
    auto known = keys_.find(user);
    // Must run before the cache is overwritten. A first fetch counts as a renewal too, as does one
    // after the user was dropped.
    if (known == keys_.end() || versionsOf(known->second) != versionsOf(answer.body)) {
      renewed_.insert(user);
    }
    keys_[user] = std::move(answer.body);
  }
  dropBeyondBound(now);
  return {};
}

DecryptedEvents SenderKeys::open(const std::vector<std::string>& keyEvents,
                                 const std::vector<XChatEvent>& events) {
  DecryptedEvents opened;
  std::set<std::string> senders;
  std::vector<std::string> encoded;
  std::vector<const XChatEvent*> pointers;
  for (const XChatEvent& event : events) {
    senders.insert(event.senderId);
    encoded.push_back(event.encodedEvent);
    pointers.push_back(&event);
  }
  opened.result = ensure(senders, KeyFetch::kWhenMissing);
  if (opened.result.outcome != ApiOutcome::kAnswer) return opened;
  DecryptReply reply =
      calls_.decrypt(keyEvents, encoded, keysFor(senders), unencryptedIndexes(pointers));
  // The helper failed as a whole. The status stays 0, so isPassingFailure() takes this for a
  // failure worth another try.
  if (!reply.reply.ok) return {{ApiOutcome::kFailed, {}, reply.reply.error}, {}};
  // An event that does not open may name a key the cache lacks: the senders'
  // keys are fetched once more and those events tried again.
  std::vector<size_t> failed;
  std::set<std::string> failedSenders;
  for (size_t i = 0; i < reply.results.size(); ++i) {
    if (!reply.results[i].ok) {
      failed.push_back(i);
      failedSenders.insert(events[i].senderId);
    }
  }
  if (!failed.empty()) {
    opened.result = ensure(failedSenders, KeyFetch::kAgain);
    if (opened.result.outcome != ApiOutcome::kAnswer) return opened;
    std::vector<std::string> again;
    std::vector<const XChatEvent*> againEvents;
    for (size_t i : failed) {
      again.push_back(events[i].encodedEvent);
      againEvents.push_back(&events[i]);
    }
    // Only the failed events go again, so positions shift: if events 1 and 4 failed, retry result
    // 1 belongs to event 4, and `failed` maps it back.
    DecryptReply retry =
        calls_.decrypt(keyEvents, again, keysFor(failedSenders), unencryptedIndexes(againEvents));
    if (!retry.reply.ok) return {{ApiOutcome::kFailed, {}, retry.reply.error}, {}};
    for (size_t k = 0; k < failed.size() && k < retry.results.size(); ++k) {
      // A second failure leaves the first result and its reason in place.
      if (retry.results[k].ok) reply.results[failed[k]] = std::move(retry.results[k]);
    }
  }
  opened.results = std::move(reply.results);
  return opened;
}

// The empty last argument to decrypt marks no event as unencrypted. The senders' keys are pooled
// for the batch, not matched to single events.
DecryptedEvents SenderKeys::openSigned(const std::vector<std::string>& keyEvents,
                                       const std::vector<std::string>& encoded,
                                       const std::set<std::string>& senders) {
  DecryptedEvents opened;
  opened.result = ensure(senders, KeyFetch::kWhenMissing);
  if (opened.result.outcome != ApiOutcome::kAnswer) return opened;
  DecryptReply reply = calls_.decrypt(keyEvents, encoded, keysFor(senders), {});
  if (!reply.reply.ok) return {{ApiOutcome::kFailed, {}, reply.reply.error}, {}};
  opened.results = std::move(reply.results);
  return opened;
}

std::set<std::string> SenderKeys::takeRenewed() { return std::exchange(renewed_, {}); }

// A listed name replaces whatever was kept before, including an ID that stood in for a name.
void XChatUsernames::note(const std::map<std::string, std::string>& usernames) {
  for (const auto& [id, name] : usernames) names_[id] = name;
}

std::string XChatUsernames::of(const std::string& userId) {
  auto known = names_.find(userId);
  if (known != names_.end()) return known->second;
  std::string name = fetch_(userId);
  // Asked once: a user X cannot name is shown by ID from then on.
  names_[userId] = name.empty() ? userId : name;
  return names_[userId];
}
