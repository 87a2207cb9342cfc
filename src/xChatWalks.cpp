/*
 * Pages through conversation lists and event histories, picks out what lies beyond a stored
 * position, and orders the work that follows. Both walks follow next-page tokens until the pages
 * run out, a token repeats, a page fails or the page limit is met; the event walk also stops once
 * it meets an event already handled. Changed conversations then pass through a queue in which each
 * take() is followed by a settle() that decides whether the conversation comes round again.
 */
#include "xChatWalks.h"

#include <algorithm>
#include <limits>
#include <set>

#include "platform/decimalNumber.h"
#include "twitter_api/twitterTime.h"

bool isRequestError(const PollResult& result) {
  return result.outcome == ApiOutcome::kFailed && result.status >= 400 && result.status <= 499;
}

// Together with isRequestError() this splits kFailed in two; any other outcome satisfies neither,
// which is how settle() recognises what must stop the poll.
bool isPassingFailure(const PollResult& result) {
  return result.outcome == ApiOutcome::kFailed && !isRequestError(result);
}

ConversationListWalk walkConversationList(const XChatConversationsSource& fetch,
                                          const XChatCursor& cursor, std::string_view accountId) {
  ConversationListWalk walk;
  std::string token;
  std::set<std::string> followed;
  std::set<std::string> refused;
  for (int page = 0; page < kMostConversationPages; ++page) {
    ApiAnswer<XChatConversationsPage> answer = fetch(kConversationsPageSize, token);
    walk.last = resultOf(answer);
    // What earlier pages gave stays in the walk, so after kFailed the lists are partial.
    if (answer.outcome != ApiOutcome::kAnswer) {
      walk.end = XChatWalkEnd::kFailed;
      return walk;
    }
    for (auto& [id, name] : answer.body.usernames) walk.usernames[id] = name;
    walk.unreadableNewest += answer.body.unreadableNewest;
    for (XChatConversation& conversation : answer.body.conversations) {
      // A conversation without a type is let through; one of another named type is neither listed
      // nor refused.
      if (!conversation.type.empty() && conversation.type != "direct" &&
          conversation.type != "group") {
        continue;
      }
      std::optional<std::string> key = cursorConversationId(conversation.id, accountId);
      if (!key) {
        if (refused.insert(conversation.id).second) walk.refused.push_back(conversation.id);
        continue;
      }
      // Recorded before the cursor comparison, so unchanged conversations are listed as well.
      walk.listed.insert(*key);
      auto known = cursor.conversations.find(*key);
      std::optional<std::uint64_t> newest = decimalUint64(conversation.newestEventId);
      // With a last sequence of 500, a newest ID of 500 is skipped and 501 is kept. An ID that
      // does not parse proves nothing, so the conversation counts as changed.
      if (known != cursor.conversations.end() && newest && *newest <= known->second.lastSequence) {
        continue;
      }
      walk.changed.push_back(std::move(conversation));
    }
    token = answer.body.nextToken;
    if (token.empty()) {
      walk.end = XChatWalkEnd::kLastPage;
      return walk;
    }
    if (!followed.insert(token).second) {
      walk.end = XChatWalkEnd::kRepeatedToken;
      return walk;
    }
  }
  walk.end = XChatWalkEnd::kPageLimit;
  return walk;
}

namespace {

bool isHandled(const XChatEvent& event, std::optional<std::uint64_t> lastSequence,
               std::int64_t fromMsec) {
  // Once a sequence is known the creation time plays no part.
  if (lastSequence) return event.sequence <= *lastSequence;
  std::optional<std::int64_t> created = unixTimeOfIso8601(event.createdAt);
  // The parsed time is in whole seconds, hence the second of slack: for a fromMsec of 10000, an
  // event of second 8 is handled and one of second 9 is not. An unreadable time counts as new.
  return created && *created * 1000 < fromMsec - 1000;
}

}  // namespace

ConversationEventsWalk walkConversationEvents(const XChatEventsSource& fetch,
                                              std::optional<std::uint64_t> lastSequence,
                                              std::int64_t fromMsec) {
  ConversationEventsWalk walk;
  std::map<std::uint64_t, XChatEvent> fresh;  // by sequence ID: oldest first, each once
  std::set<std::string> keyEventsSeen;
  std::set<std::string> followed;
  std::string token;
  auto finish = [&](XChatWalkEnd end) {
    for (auto& [sequence, event] : fresh) walk.fresh.push_back(std::move(event));
    walk.end = end;
    return std::move(walk);
  };
  for (int page = 0; page < kMostEventPages; ++page) {
    // Ten pages ask for at most 20 + 9 * 100 = 920 events.
    ApiAnswer<XChatEventsPage> answer =
        fetch(page == 0 ? kFirstEventsPageSize : kLaterEventsPageSize, token);
    walk.last = resultOf(answer);
    if (answer.outcome != ApiOutcome::kAnswer) {
      // Pages run from the newest back, so the events collected so far would have a gap below
      // them; none are handed on.
      fresh.clear();
      return finish(XChatWalkEnd::kFailed);
    }
    walk.dropped += answer.body.dropped;
    for (auto& [id, name] : answer.body.usernames) walk.usernames[id] = name;
    for (std::string& keyEvent : answer.body.keyEvents) {
      if (keyEventsSeen.insert(keyEvent).second) walk.keyEvents.push_back(std::move(keyEvent));
    }
    bool reachedHandled = false;
    for (XChatEvent& event : answer.body.events) {
      walk.newestSeen = std::max(walk.newestSeen, event.sequence);
      // No early exit here: the rest of the page is still examined. With a last sequence of 40, a
      // page of 43, 39, 42 yields 42 and 43 and then ends the walk.
      if (isHandled(event, lastSequence, fromMsec)) {
        reachedHandled = true;
      } else {
        // An event repeated on a later page keeps its first copy.
        fresh.try_emplace(event.sequence, std::move(event));
      }
    }
    if (reachedHandled) return finish(XChatWalkEnd::kReachedCursor);
    token = answer.body.nextToken;
    if (token.empty()) return finish(XChatWalkEnd::kLastPage);
    if (!followed.insert(token).second) return finish(XChatWalkEnd::kRepeatedToken);
  }
  // Unlike a failed page, the limit still hands over what was collected, though older unread
  // events may remain.
  return finish(XChatWalkEnd::kPageLimit);
}

ConversationReadQueue::ConversationReadQueue(std::vector<XChatConversation> changed) {
  // Compared as numbers because text would put 1000 before 999; an ID that does not parse gets the
  // largest value and so sorts last.
  auto newest = [](const XChatConversation& conversation) {
    return decimalUint64(conversation.newestEventId)
        .value_or(std::numeric_limits<std::uint64_t>::max());
  };
  std::stable_sort(changed.begin(), changed.end(),
                   [&](const auto& a, const auto& b) { return newest(a) < newest(b); });
  for (XChatConversation& conversation : changed) queue_.push_back({std::move(conversation), 0});
}

XChatConversation ConversationReadQueue::take() {
  Entry entry = std::move(queue_.front());
  queue_.pop_front();
  // Kept for settle(), which therefore has to be called before the next take().
  takenTries_ = entry.tries;
  return std::move(entry.conversation);
}

ReadVerdict ConversationReadQueue::settle(XChatConversation conversation,
                                          const PollResult& result) {
  if (result.outcome == ApiOutcome::kAnswer) return ReadVerdict::kRead;
  if (isRequestError(result)) return ReadVerdict::kLeft;
  if (!isPassingFailure(result)) return ReadVerdict::kStopsPoll;
  // The tries seen here run 0, 1, 2: the first two failures requeue the conversation and the third
  // leaves it.
  if (takenTries_ + 1 >= kTriesPerConversation) return ReadVerdict::kLeft;
  queue_.push_back({std::move(conversation), takenTries_ + 1});
  return ReadVerdict::kTriedLater;
}

// A conversation that has been taken is not found until settle() puts it back.
bool ConversationReadQueue::holds(const std::string& conversationId) const {
  return std::any_of(queue_.begin(), queue_.end(),
                     [&](const Entry& entry) { return entry.conversation.id == conversationId; });
}

// Returns indexes, not times: {300, nullopt, 100} gives {2, 0, 1}.
std::vector<size_t> oldestNewFirst(const std::vector<std::optional<std::int64_t>>& oldestMsec) {
  std::vector<size_t> order(oldestMsec.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [&](size_t i) {
    return oldestMsec[i].value_or(std::numeric_limits<std::int64_t>::max());
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  return order;
}
