#include "xChatPeople.h"

#include "platform/logLine.h"

std::vector<size_t> unencryptedIndexes(const std::vector<const XChatEvent*>& events) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]->keyVersion.empty()) indexes.push_back(i);
  }
  return indexes;
}

std::vector<XChatPublicKey> allKeys(
    const std::map<std::string, std::vector<XChatPublicKey>>& keys) {
  std::vector<XChatPublicKey> all;
  for (const auto& [user, entries] : keys) all.insert(all.end(), entries.begin(), entries.end());
  return all;
}

SenderKeys::SenderKeys(std::map<std::string, std::vector<XChatPublicKey>>& keys,
                       SenderKeyCalls calls)
    : keys_(keys), calls_(std::move(calls)) {}

namespace {

std::set<std::string> versionsOf(const std::vector<XChatPublicKey>& keys) {
  std::set<std::string> versions;
  for (const XChatPublicKey& key : keys)
    versions.insert(key.publicKeyVersion + key.signingPublicKey);
  return versions;
}

}  // namespace

PollResult SenderKeys::ensure(const std::set<std::string>& users, KeyFetch fetch) {
  bool changed = false;
  for (const std::string& user : users) {
    if (user.empty() || (fetch == KeyFetch::kWhenMissing && keys_.count(user))) continue;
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
    if (known == keys_.end() || versionsOf(known->second) != versionsOf(answer.body)) {
      renewed_.insert(user);
    }
    keys_[user] = std::move(answer.body);
    changed = true;
  }
  if (!changed) return {};
  if (std::optional<std::string> failure = calls_.giveAll(allKeys(keys_))) {
    return {ApiOutcome::kFailed, {}, *failure};
  }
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
  DecryptReply reply = calls_.decrypt(keyEvents, encoded, unencryptedIndexes(pointers));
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
    DecryptReply retry = calls_.decrypt(keyEvents, again, unencryptedIndexes(againEvents));
    if (!retry.reply.ok) return {{ApiOutcome::kFailed, {}, retry.reply.error}, {}};
    for (size_t k = 0; k < failed.size() && k < retry.results.size(); ++k) {
      if (retry.results[k].ok) reply.results[failed[k]] = std::move(retry.results[k]);
    }
  }
  opened.results = std::move(reply.results);
  return opened;
}

std::set<std::string> SenderKeys::takeRenewed() { return std::exchange(renewed_, {}); }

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
