#include "twitterXChat.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <set>
#include <thread>

#include "matrix.h"
#include "platform/console.h"
#include "platform/decimalNumber.h"
#include "platform/logLine.h"
#include "platform/secretFile.h"
#include "platform/secretMask.h"
#include "platform/stateFile.h"
#include "platform/terminationSignal.h"
#include "platform/unixTime.h"
#include "pollWaits.h"
#include "twitterConfigClient.h"
#include "twitterDmEvents.h"
#include "twitter_api/accountRequest.h"
#include "twitter_api/twitterTime.h"
#include "xChatActivity.h"
#include "xChatAttachments.h"
#include "xChatKeyFile.h"
#include "xChatPeople.h"
#include "xChatWalks.h"
#include "xTokens.h"

namespace {

std::int64_t unixNowMsec() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string keyFileLine(const std::string& reason) {
  return std::string(kXChatKeysFileName) + ": " + reason;
}

// The keys of the key file; exits on any problem with it.
XChatKeys readKeyFileOrExit() {
  KeyFileRead file = readKeyFile();
  if (file.systemFailure == "open") {
    exitWith(keyFileLine("cannot be read (" + file.failure +
                         "); the X Chat intake needs the account's keys there"));
  }
  if (!file.systemFailure.empty()) exitWith(keyFileLine("cannot be read (" + file.failure + ")"));
  if (!file.failure.empty()) exitWith(keyFileLine(file.failure));
  return std::move(file.keys);
}

std::unique_ptr<XChatHelper> startHelperOrExit() {
  StartedHelper started = startInstalledHelper(
      "the X Chat intake needs Node.js " + std::to_string(kOldestNodeMajor) +
      " or newer, and \"node\" is not on PATH: run scripts/install-deps (it installs Debian's "
      "nodejs and the Chat XDK)");
  if (!started.failure.empty()) exitWith(started.failure);
  return std::move(started.helper);
}

// The account by 2/users/me; exits when X does not say, since the account's
// user ID is what its keys are registered under.
OwnAccount ownAccountOrExit(const TwitterClient& client) {
  ApiAnswer<AccountRecord> answer = fetchOwnAccount(client);
  if (answer.outcome != ApiOutcome::kAnswer) {
    exitWith(answer.failure + "; the X Chat intake cannot check " + kXChatKeysFileName +
             " without the account's user ID");
  }
  if (!isDigits(answer.body.id, kUint64Digits)) exitWith(namesNoAccount(client));
  return ownAccountOf(answer.body);
}

// ---- polling ----

std::string refusedIdLine(const std::string& listedId) {
  constexpr size_t kShown = 48;
  std::string shown = logSafe(listedId.substr(0, kShown));
  if (listedId.size() > kShown) shown += "... (" + std::to_string(listedId.size()) + " bytes)";
  return "X Chat conversation " + shown +
         " is not read: its ID is none of the forms X documents (a user ID, two joined by \"-\" "
         "or \":\", or \"g\" and digits)";
}

// What one conversation's walk found, for the poll that read it.
struct ConversationRead {
  std::string id;
  std::string key;     // its one form in the cursor
  bool known = false;  // in the cursor when the poll began
  ConversationEventsWalk walk;
};

// One event of a conversation, opened and ready to be handled.
struct OpenedEvent {
  XChatEvent event;
  DecryptedEvent decrypted;
  bool fromKept = false;  // a kept event that opens now: it leaves the file, not the cursor
};

std::string keptKey(std::string_view conversationId, std::string_view sequenceId) {
  return std::string(conversationId) + " " + std::string(sequenceId);
}

// The creation time of a conversation's oldest new event, a kept one that
// opens now included; nullopt when none names one.
std::optional<std::int64_t> oldestNewMsec(const ConversationRead& read,
                                          const std::vector<OpenedEvent>& reopened) {
  std::optional<std::int64_t> oldest;
  auto consider = [&](const std::string& createdAt) {
    std::optional<std::int64_t> created = unixTimeOfIso8601(createdAt);
    if (created && (!oldest || *created * 1000 < *oldest)) oldest = *created * 1000;
  };
  for (const XChatEvent& event : read.walk.fresh) consider(event.createdAt);
  for (const OpenedEvent& item : reopened) consider(item.event.createdAt);
  return oldest;
}

// The last kHeld IDs seen, in the order seen: bounded memory for "seen
// before" within a run.
class RecentIds {
 public:
  static constexpr size_t kHeld = 10000;
  // False when `id` was seen already.
  bool insert(const std::string& id) {
    if (!held_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > kHeld) {
      held_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }
  bool contains(const std::string& id) const { return held_.count(id) != 0; }

 private:
  std::set<std::string> held_;
  std::deque<std::string> order_;
};

// What a stream delivery leaves for the safety-net poll.
enum class DeliveryLeft {
  kNothing,
  kPollNow,  // the poll reads it at once (as far as the waits allow): it keeps what does not open
             // and gives a conversation new to the cursor its place
  kPoll,     // the poll comes at its normal interval and sends it again
};

class XChatPoller {
 public:
  XChatPoller(const TwitterClient& client, XChatStart& start, XChatCursor& cursor,
              ForwardHold& hold, MatrixSession& matrix);

  // One poll: kAnswer when it ran its course (a forward that stopped it
  // included), else the answer that stopped it.
  PollResult poll();

  // A chat.received off the stream, handled as a polled event is: opened
  // by the helper (its key change first), forwarded under the same checks
  // and transaction ID, each delivery once (on its event_uuid).
  DeliveryLeft handleDelivery(const ChatReceived& chat);

 private:
  PollResult answered() const { return {ApiOutcome::kAnswer, lastRateLimit_, {}}; }
  PollResult readConversation(ConversationRead& read);
  // Opens the conversation's new events and handles them after its kept
  // events that open now; sets `stop` when a forward stops the poll there.
  PollResult openAndHandle(const ConversationRead& read, bool& stop);
  // False when a forward failed for a passing reason or is held: the poll
  // stops there.
  bool handleInOrder(const ConversationRead& read, std::vector<OpenedEvent>& events);
  // Forwards a message; false when the poll must stop there.
  bool forward(const std::string& conversationId, const OpenedEvent& item);
  // Why a message is not forwarded in conversation `key`: signed for another
  // one, an ID that cannot be remembered, or forwarded already.
  std::optional<std::string> notForwardedReason(const std::string& key,
                                                const DecryptedEvent& decrypted) const;
  // A kept event that opens now: forwarded when it is a message, then out
  // of the file; false when the poll must stop there.
  bool handleReopened(const std::string& conversationId, const OpenedEvent& item);
  // Keeps an event that does not open and tells the room; false when the
  // notice must be sent again and the poll stops there.
  bool keepAndTell(const ConversationRead& read, const XChatEvent& event,
                   const std::string& reason);
  bool sendNotice(KeptEvent& kept);
  // Opens the kept events worth trying now (all after a start, else those
  // whose sender is in `renewed` or whose forward must be repeated) that
  // `reopened_` does not hold yet, and adds those that open to it.
  PollResult reopenKept(const std::set<std::string>& renewed);
  // Handles the kept events that opened, of every conversation but those
  // `stillToCome` this poll; false when the poll must stop there.
  bool handleReopenedUnless(const std::function<bool(const std::string&)>& stillToCome);
  // Logs what the walk of the listing refused and found unreadable, and
  // notes in the cursor the conversations it showed.
  void noteWalkedList(const ConversationListWalk& list);
  // Moves the conversation's cursor to `sequence` and saves it.
  void moveTo(const ConversationRead& read, std::uint64_t sequence);
  void save();
  void saveKept();

  const TwitterClient& client_;
  XChatStart& start_;
  XChatCursor& cursor_;
  ForwardHold& hold_;
  MatrixSession& matrix_;
  XChatAttachments attachments_;
  SenderKeys keys_;
  XChatUsernames usernames_;
  RateLimit lastRateLimit_;
  bool retryAllKept_ = true;             // until the first poll that got that far
  std::set<std::string> repeatForward_;  // kept events that opened but are not handled yet
  // This poll's kept events that opened, by conversation, oldest first.
  std::map<std::string, std::vector<OpenedEvent>> reopened_;
  std::set<std::string> refusedIds_;  // listed IDs refused, each logged once a run
  RecentIds deliveries_;              // the event_uuid of the stream's deliveries
  // Message IDs the stream forwarded this run: the poll meets them again as
  // a matter of course, which is not worth a line.
  RecentIds streamed_;
};

XChatPoller::XChatPoller(const TwitterClient& client, XChatStart& start, XChatCursor& cursor,
                         ForwardHold& hold, MatrixSession& matrix)
    : client_(client),
      start_(start),
      cursor_(cursor),
      hold_(hold),
      matrix_(matrix),
      attachments_(client, *start.helper, matrix),
      keys_(start.publicKeys, start.account.Id,
            {[&client](std::string_view user) { return fetchPublicKeys(client, user); },
             [&start](const std::vector<std::string>& keyEvents,
                      const std::vector<std::string>& encoded,
                      const std::vector<XChatPublicKey>& signingKeys,
                      const std::vector<size_t>& unencrypted) {
               return start.helper->decrypt(keyEvents, encoded, signingKeys, unencrypted);
             }}),
      usernames_([&client](std::string_view user) {
        ApiAnswer<std::string> answer = fetchUsername(client, user);
        return answer.outcome == ApiOutcome::kAnswer ? answer.body : std::string();
      }) {}

PollResult XChatPoller::readConversation(ConversationRead& read) {
  auto known = cursor_.conversations.find(read.key);
  read.known = known != cursor_.conversations.end();
  const std::string& id = read.id;
  read.walk = walkConversationEvents(
      [this, &id](int maxResults, std::string_view token) {
        return fetchConversationEvents(client_, id, maxResults, token);
      },
      read.known ? std::optional<std::uint64_t>(known->second.lastSequence) : std::nullopt,
      newConversationsFromMsec(cursor_));
  if (read.walk.end == XChatWalkEnd::kFailed) return read.walk.last;
  lastRateLimit_ = read.walk.last.rateLimit;
  usernames_.note(read.walk.usernames);
  if (read.walk.dropped > 0) {
    logLine("conversation " + logSafe(read.id) + ": " + std::to_string(read.walk.dropped) +
            " event(s) were left out: their ID is not a 64-bit number");
  }
  return answered();
}

void XChatPoller::noteWalkedList(const ConversationListWalk& list) {
  for (const std::string& id : list.refused) {
    if (refusedIds_.insert(id).second) logLine(refusedIdLine(id));
  }
  for (const std::string& line :
       noteListing(cursor_, list.listed, start_.account.Id, unixNowMsec())) {
    logLine(line);
  }
  if (list.unreadableNewest > 0) {
    logLine("the conversation list gave " + std::to_string(list.unreadableNewest) +
            " conversation(s) a newest_event_id that is not a 64-bit number; their events are "
            "read each poll");
  }
}

void XChatPoller::moveTo(const ConversationRead& read, std::uint64_t sequence) {
  moveCursor(cursor_, read.key, sequence, unixNowMsec());
  save();
}

void XChatPoller::save() {
  // Logged and carried on: the cursor in memory is right, and the next write
  // may succeed; only a restart before then would repeat messages.
  if (std::optional<std::string> failure =
          replaceStateFile(kXChatCursorFileName, xChatCursorText(cursor_))) {
    logLine(*failure);
  }
}

void XChatPoller::saveKept() {
  // As for the cursor: the records in memory are right, and the next write
  // may succeed.
  if (std::optional<std::string> failure =
          replaceStateFile(kXChatKeptFileName, keptFileText(start_.kept))) {
    logLine(*failure);
  }
}

bool XChatPoller::forward(const std::string& conversationId, const OpenedEvent& item) {
  const XChatEvent& event = item.event;
  const DecryptedEvent& decrypted = item.decrypted;
  // A kept record of a conversation listed under an ID of no documented
  // form (an older relay read those) matches no signed conversation.
  std::string key = cursorConversationId(conversationId, start_.account.Id).value_or("");
  if (std::optional<std::string> reason = notForwardedReason(key, decrypted)) {
    if (!streamed_.contains(decrypted.messageId)) {
      logLine("X Chat message " + event.id + " in conversation " + logSafe(conversationId) +
              " is not forwarded: " + *reason);
    }
    return true;
  }
  std::string sender = decrypted.senderId.empty() ? event.senderId : decrypted.senderId;
  std::string shown = usernames_.of(sender);
  std::string txnId = "xchat-" + decrypted.messageId;
  std::string messageLine =
      "X Chat message " + event.id + " in conversation " + logSafe(conversationId);
  // The files go up before the text, which must know the lines of those
  // that cannot be relayed; a file that must wait holds the whole message.
  PreparedFiles files = attachments_.prepare(decrypted);
  if (files.result != ForwardResult::kDelivered) {
    hold_.note(files.result);
    return false;
  }
  ForwardResult result = matrixSendMsg(matrix_, shown, xChatForwardedText(decrypted, files.lines),
                                       classicTwitterTimeOfMsec(decrypted.createdAtMsec), txnId);
  hold_.note(result);
  // The log line of the hold says why and what to do.
  if (result == ForwardResult::kHeld) return false;
  if (result == ForwardResult::kPassingFailure) {
    logLine(messageLine + " was not delivered; it is sent again on the next poll");
    return false;
  }
  if (result == ForwardResult::kFinalFailure) {
    logLine(messageLine + " was refused by the homeserver; it is given up");
  }
  // Each file's event after the text, under an ID of its own: a message
  // sent again after a restart gives each of them once.
  for (const auto& [place, media] : files.events) {
    ForwardResult sent = matrixSendMedia(matrix_, media, mediaTxnId(decrypted.messageId, place));
    hold_.note(sent);
    if (sent == ForwardResult::kHeld) return false;
    if (sent == ForwardResult::kPassingFailure) {
      logLine(messageLine + ": the event of attachment " + std::to_string(place) +
              " was not delivered; the message is sent again on the next poll");
      return false;
    }
    if (sent == ForwardResult::kFinalFailure) {
      logLine(messageLine + ": the event of attachment " + std::to_string(place) +
              " was refused by the homeserver; it is given up");
    }
  }
  // A kept event of a conversation the cursor has forgotten gives it no entry.
  if (result == ForwardResult::kDelivered && (!item.fromKept || cursor_.conversations.count(key))) {
    rememberForwarded(cursor_, key, decrypted.messageId, event.sequence, unixNowMsec());
  }
  return true;
}

std::optional<std::string> XChatPoller::notForwardedReason(const std::string& key,
                                                           const DecryptedEvent& decrypted) const {
  // The page's conversation and sequence ID are X's word; the conversation
  // in the envelope is the sender's, signed.
  if (cursorConversationId(decrypted.conversationId, start_.account.Id) != key) {
    return "it is signed for conversation " + logSafe(decrypted.conversationId.substr(0, 64));
  }
  if (!isRememberableMessageId(decrypted.messageId)) {
    return "its message ID is not 1 to " + std::to_string(kLongestMessageId) +
           " letters, digits, \"-\" or \"_\", so it could not be told from a copy";
  }
  if (wasForwarded(cursor_, key, decrypted.messageId)) {
    return "message " + decrypted.messageId + " was forwarded already";
  }
  return std::nullopt;
}

bool XChatPoller::handleReopened(const std::string& conversationId, const OpenedEvent& item) {
  // Not delivered: it stays among those tried again at the next poll.
  if (isForwardedKind(item.decrypted, start_.account.Id)) {
    if (!forward(conversationId, item)) return false;
    save();
  }
  repeatForward_.erase(keptKey(conversationId, item.event.id));
  if (std::optional<size_t> index = keptIndex(start_.kept, conversationId, item.event.id)) {
    start_.kept.erase(start_.kept.begin() + static_cast<long>(*index));
    saveKept();
  }
  logLine("X Chat event " + item.event.id + " in conversation " + logSafe(conversationId) +
          " opens now; it has left " + kXChatKeptFileName);
  return true;
}

bool XChatPoller::sendNotice(KeptEvent& kept) {
  std::string shown = kept.senderId.empty() ? std::string("unknown") : usernames_.of(kept.senderId);
  std::string time =
      kept.createdAt.empty() ? std::string("an unknown time") : classicTwitterTime(kept.createdAt);
  ForwardResult result = matrixSendNotice(
      matrix_, keptNoticeText(shown, time, kept.reason),
      "xchat-kept-" + conversationPathId(kept.conversationId) + "-" + kept.sequenceId);
  hold_.note(result);
  if (result == ForwardResult::kPassingFailure || result == ForwardResult::kHeld) {
    if (result == ForwardResult::kPassingFailure) {
      logLine("the notice of X Chat event " + kept.sequenceId + " in conversation " +
              logSafe(kept.conversationId) +
              " was not delivered; it is sent again on the next poll");
    }
    return false;
  }
  if (result == ForwardResult::kFinalFailure) {
    logLine("the notice of X Chat event " + kept.sequenceId + " in conversation " +
            logSafe(kept.conversationId) + " was refused by the homeserver; it is given up");
  }
  kept.noticeDelivered = true;
  saveKept();
  return true;
}

bool XChatPoller::keepAndTell(const ConversationRead& read, const XChatEvent& event,
                              const std::string& reason) {
  std::string line = "X Chat event " + event.id + " in conversation " + logSafe(read.id) +
                     " is not forwarded: it does not verify or cannot be decrypted (" + reason +
                     ")";
  std::optional<std::int64_t> created = unixTimeOfIso8601(event.createdAt);
  bool beforeFirstStart = created && *created * 1000 < newConversationsFromMsec(cursor_);
  // What would not be forwarded if it opened is not kept either.
  if (!read.known && beforeFirstStart) {
    logLine(line);
    return true;
  }
  logLine(line + "; it is kept in " + kXChatKeptFileName + " and tried again after an update");
  std::optional<size_t> index = keptIndex(start_.kept, read.id, event.id);
  if (!index) {
    KeptEvent kept{
        read.id, event.id, event.senderId, event.createdAt, event.encodedEvent, read.walk.keyEvents,
        reason,  false};
    for (const KeptEvent& dropped : keepBounded(start_.kept, std::move(kept))) {
      logLine(std::string(kXChatKeptFileName) + " holds at most " +
              std::to_string(kMostKeptEvents) + " events and " +
              std::to_string(kLargestKeptFile / (1024 * 1024)) + " MiB: X Chat event " +
              dropped.sequenceId + " in conversation " + logSafe(dropped.conversationId) +
              " is dropped from it");
    }
    saveKept();
    index = keptIndex(start_.kept, read.id, event.id);
  }
  // Kept before the cursor moves: a crash between the two reads the event
  // again and finds it kept.
  moveTo(read, event.sequence);
  if (!index || start_.kept[*index].noticeDelivered) return true;
  return sendNotice(start_.kept[*index]);
}

bool XChatPoller::handleInOrder(const ConversationRead& read, std::vector<OpenedEvent>& events) {
  const std::string& accountId = start_.account.Id;
  bool anyFresh = false;
  for (OpenedEvent& item : events) {
    if (item.fromKept) {
      if (!handleReopened(read.id, item)) return false;
      continue;
    }
    anyFresh = true;
    const XChatEvent& event = item.event;
    const DecryptedEvent& decrypted = item.decrypted;
    if (!decrypted.ok) {
      if (!keepAndTell(read, event, decrypted.error)) return false;
      continue;
    }
    if (isForwardedKind(decrypted, accountId)) {
      std::optional<std::uint64_t> created = decimalUint64(decrypted.createdAtMsec);
      bool beforeFirstStart =
          created && static_cast<std::int64_t>(*created) < newConversationsFromMsec(cursor_);
      if ((read.known || !beforeFirstStart) && !forward(read.id, item)) return false;
    }
    moveTo(read, event.sequence);
  }
  // A conversation whose new events were all before the first start (or
  // none) still gets its place in the cursor, so later polls skip it.
  auto known = cursor_.conversations.find(read.key);
  std::uint64_t newestSeen = read.walk.newestSeen;
  if (newestSeen > 0 &&
      (known == cursor_.conversations.end() || known->second.lastSequence < newestSeen) &&
      !anyFresh) {
    moveTo(read, newestSeen);
  }
  return true;
}

PollResult XChatPoller::reopenKept(const std::set<std::string>& renewed) {
  std::map<std::string, std::vector<const KeptEvent*>> byConversation;
  std::set<std::string> senders;
  for (const KeptEvent& kept : start_.kept) {
    const std::vector<OpenedEvent>& already = reopened_[kept.conversationId];
    if (std::any_of(already.begin(), already.end(),
                    [&](const OpenedEvent& item) { return item.event.id == kept.sequenceId; })) {
      continue;
    }
    if (retryAllKept_ || renewed.count(kept.senderId) ||
        repeatForward_.count(keptKey(kept.conversationId, kept.sequenceId))) {
      byConversation[kept.conversationId].push_back(&kept);
      senders.insert(kept.senderId);
    }
  }
  PollResult keys = keys_.ensure(senders, KeyFetch::kWhenMissing);
  if (keys.outcome != ApiOutcome::kAnswer) return keys;
  for (const auto& [conversationId, records] : byConversation) {
    std::vector<std::string> keyEvents;
    std::set<std::string> keyEventsSeen;
    std::vector<std::string> encoded;
    std::set<std::string> keptSenders;
    for (const KeptEvent* kept : records) {
      for (const std::string& keyEvent : kept->keyEvents) {
        if (keyEventsSeen.insert(keyEvent).second) keyEvents.push_back(keyEvent);
      }
      encoded.push_back(kept->encodedEvent);
      keptSenders.insert(kept->senderId);
    }
    // Kept events are opened as encrypted ones: a signature must verify.
    DecryptedEvents reply = keys_.openSigned(keyEvents, encoded, keptSenders);
    if (reply.result.outcome != ApiOutcome::kAnswer) return reply.result;
    for (size_t i = 0; i < records.size() && i < reply.results.size(); ++i) {
      if (!reply.results[i].ok) continue;
      // Until it is handled: a poll that stops before it tries it next time.
      repeatForward_.insert(keptKey(conversationId, records[i]->sequenceId));
      XChatEvent event;
      event.id = records[i]->sequenceId;
      event.sequence = decimalUint64(event.id).value_or(0);
      event.senderId = records[i]->senderId;
      event.createdAt = records[i]->createdAt;
      reopened_[conversationId].push_back({std::move(event), std::move(reply.results[i]), true});
    }
  }
  retryAllKept_ = false;
  return answered();
}

bool XChatPoller::handleReopenedUnless(const std::function<bool(const std::string&)>& stillToCome) {
  for (auto entry = reopened_.begin(); entry != reopened_.end();) {
    if (stillToCome(entry->first)) {
      ++entry;
      continue;
    }
    for (const OpenedEvent& item : entry->second) {
      if (!handleReopened(entry->first, item)) return false;
    }
    entry = reopened_.erase(entry);
  }
  return true;
}

PollResult XChatPoller::openAndHandle(const ConversationRead& read, bool& stop) {
  DecryptedEvents opened = keys_.open(read.walk.keyEvents, read.walk.fresh);
  if (opened.result.outcome != ApiOutcome::kAnswer) return opened.result;
  // A sender whose listed keys changed may open a kept event now: in its
  // place, ahead of its conversation's new events.
  std::set<std::string> renewed = keys_.takeRenewed();
  if (!renewed.empty()) {
    PollResult kept = reopenKept(renewed);
    if (kept.outcome != ApiOutcome::kAnswer) return kept;
  }
  std::vector<OpenedEvent> events;
  if (auto front = reopened_.find(read.id); front != reopened_.end()) {
    events = std::move(front->second);
    reopened_.erase(front);
  }
  for (size_t i = 0; i < read.walk.fresh.size() && i < opened.results.size(); ++i) {
    events.push_back({read.walk.fresh[i], std::move(opened.results[i])});
  }
  stop = !handleInOrder(read, events);
  if (!stop && read.walk.end == XChatWalkEnd::kPageLimit) {
    logLine("conversation " + logSafe(read.id) + ": older events were left (more than " +
            std::to_string(kMostEventPages) + " pages had arrived since the last poll)");
  }
  if (!stop && read.walk.end == XChatWalkEnd::kRepeatedToken) {
    logLine("conversation " + logSafe(read.id) +
            ": a next_token came again within one poll; the pages before it were read");
  }
  return answered();
}

DeliveryLeft XChatPoller::handleDelivery(const ChatReceived& chat) {
  // The app's stream carries every subscription of the app: another
  // account's messages are none of this relay's.
  if (!chat.userId.empty() && chat.userId != start_.account.Id) return DeliveryLeft::kNothing;
  if (!chat.eventUuid.empty() && !deliveries_.insert(chat.eventUuid)) return DeliveryLeft::kNothing;
  std::string shown = logSafe(chat.conversationId.substr(0, 64));
  std::string line = "X Chat message " + logSafe(chat.messageId.substr(0, 64)) +
                     " delivered on the stream in conversation " + shown;
  std::optional<std::string> key = cursorConversationId(chat.conversationId, start_.account.Id);
  if (!key) {
    logLine(line + " is not forwarded: its conversation ID is none of the forms X documents");
    return DeliveryLeft::kNothing;
  }
  // A conversation new to the cursor is read by the poll, back to the
  // first start, which gives it its place in the cursor.
  if (!cursor_.conversations.count(*key)) return DeliveryLeft::kPollNow;
  OpenedEvent item;
  item.event.id = chat.messageId;
  item.event.encodedEvent = chat.encodedEvent;
  item.event.keyVersion = chat.keyVersion;
  item.event.senderId = chat.senderId;
  std::vector<std::string> keyEvents;
  if (!chat.keyChangeEvent.empty()) keyEvents.push_back(chat.keyChangeEvent);
  DecryptedEvents opened = keys_.open(keyEvents, {item.event});
  if (opened.result.outcome != ApiOutcome::kAnswer || opened.results.empty()) {
    logLine(opened.result.failure + "; " + line + " is left to the poll");
    return DeliveryLeft::kPoll;
  }
  item.decrypted = std::move(opened.results.front());
  if (!item.decrypted.ok) {
    // Kept by the poll, which reads it with its sequence ID and its pages'
    // key changes, and tells the room once.
    logLine(line + " does not verify or cannot be decrypted (" + item.decrypted.error +
            "); the poll reads it and keeps it");
    return DeliveryLeft::kPollNow;
  }
  if (!isForwardedKind(item.decrypted, start_.account.Id)) return DeliveryLeft::kNothing;
  if (!forward(chat.conversationId, item)) return DeliveryLeft::kPoll;
  if (wasForwarded(cursor_, *key, item.decrypted.messageId)) {
    streamed_.insert(item.decrypted.messageId);
    save();
  }
  return DeliveryLeft::kNothing;
}

PollResult XChatPoller::poll() {
  std::string listAddress = "GET " + redactedUrl(client_.apiV2Base + "chat/conversations");
  ConversationListWalk list = walkConversationList(
      [this](int maxResults, std::string_view token) {
        return fetchConversations(client_, maxResults, token);
      },
      cursor_, start_.account.Id);
  if (list.end == XChatWalkEnd::kFailed) return list.last;
  lastRateLimit_ = list.last.rateLimit;
  usernames_.note(list.usernames);
  noteWalkedList(list);
  if (list.end == XChatWalkEnd::kPageLimit) {
    logLine("the conversation list has more than " + std::to_string(kMostConversationPages) +
            " pages; the conversations beyond them are read once they move up the list");
  }
  if (list.end == XChatWalkEnd::kRepeatedToken) {
    logLine(listAddress +
            ": a next_token came again within one poll; the pages before it "
            "were read");
  }
  reopened_.clear();
  PollResult kept = reopenKept(keys_.takeRenewed());
  if (kept.outcome != ApiOutcome::kAnswer) return kept;
  // The room hears of earlier kept events first, then of what opens now in
  // a conversation with nothing new.
  for (KeptEvent& record : start_.kept) {
    if (!record.noticeDelivered && !sendNotice(record)) return answered();
  }
  ConversationReadQueue toRead(std::move(list.changed));
  // Those being read now are still to come too.
  std::set<std::string> inGroup;
  auto stillToCome = [&](const std::string& id) { return inGroup.count(id) || toRead.holds(id); };
  if (!handleReopenedUnless(stillToCome)) return answered();
  // A few conversations are read ahead and forwarded in the order of their
  // oldest new message, each as soon as it is opened: the first message
  // reaches the room however many conversations changed.
  while (!toRead.empty()) {
    std::vector<ConversationRead> group;
    while (group.size() < kConversationsReadAhead && !toRead.empty()) {
      XChatConversation conversation = toRead.take();
      ConversationRead read;
      read.id = conversation.id;
      // The walk passes on only conversations listed under a documented form.
      read.key = *cursorConversationId(read.id, start_.account.Id);
      PollResult result = readConversation(read);
      switch (toRead.settle(std::move(conversation), result)) {
        case ReadVerdict::kRead:
          inGroup.insert(read.id);
          group.push_back(std::move(read));
          break;
        case ReadVerdict::kTriedLater:
          break;
        case ReadVerdict::kLeft:
          // A conversation X will not serve (gone, not the account's any
          // more, or failing for good) must not hold up the others; it is
          // tried again next poll.
          logLine(result.failure + "; conversation " + logSafe(read.id) + " is left this poll" +
                  (isRequestError(result)
                       ? std::string()
                       : " after " + std::to_string(kTriesPerConversation) + " tries"));
          break;
        case ReadVerdict::kStopsPoll:
          return result;
      }
    }
    std::vector<std::optional<std::int64_t>> oldest;
    for (const ConversationRead& read : group) {
      auto front = reopened_.find(read.id);
      oldest.push_back(oldestNewMsec(
          read, front == reopened_.end() ? std::vector<OpenedEvent>{} : front->second));
    }
    for (size_t i : oldestNewFirst(oldest)) {
      bool stop = false;
      PollResult result = openAndHandle(group[i], stop);
      inGroup.erase(group[i].id);
      if (result.outcome != ApiOutcome::kAnswer || stop) return result;
    }
  }
  // Kept events that opened with keys renewed after their conversation's
  // turn. A forward that stops here leaves the rest to the next poll, which
  // opens them again.
  handleReopenedUnless([](const std::string&) { return false; });
  return answered();
}

constexpr std::string_view kCursorAdvice =
    "repair or remove it (without it the relay starts afresh and forwards nothing older)";

// The cursor file as it is before the Matrix login; nullopt when there is
// none (a first start). One that cannot be read or parsed ends the process:
// starting afresh would skip what arrived while the relay was stopped.
std::optional<XChatCursor> readCursorOrExit() {
  std::optional<std::string> content =
      readStateFileOrExit(kXChatCursorFileName, kCursorAdvice, kLargestCursorFile);
  if (!content) return std::nullopt;
  std::optional<XChatCursor> cursor = xChatCursorInFile(*content, unixNowMsec());
  if (!cursor) {
    exitWith(std::string(kXChatCursorFileName) +
             ": not {\"first_start_msec\":\"<digits>\",\"conversations\":{...}} as this relay "
             "writes it; " +
             std::string(kCursorAdvice));
  }
  return cursor;
}

constexpr std::string_view kKeptAdvice =
    "repair or remove it (without it the events kept there are not tried again)";

// The kept events as they are before the Matrix login; a file that cannot
// be read or parsed ends the process, as the cursor's does.
std::vector<KeptEvent> readKeptOrExit() {
  std::optional<std::string> content =
      readStateFileOrExit(kXChatKeptFileName, kKeptAdvice, kLargestKeptFile);
  if (!content) return {};
  std::optional<std::vector<KeptEvent>> kept = keptInFile(*content);
  if (!kept) {
    exitWith(std::string(kXChatKeptFileName) + ": not the kept events this relay writes; " +
             std::string(kKeptAdvice));
  }
  return std::move(*kept);
}

XChatCursor startCursorOrExit() {
  XChatCursor fresh;
  fresh.firstStartMsec = unixNowMsec();
  // Nothing is claimed before the start is saved: without the file, the next
  // start would take a later time and skip what came between.
  if (std::optional<std::string> failure =
          replaceStateFile(kXChatCursorFileName, xChatCursorText(fresh))) {
    exitWith(*failure +
             "; the first cursor cannot be saved, so the relay does not start: make the "
             "directory writable");
  }
  return fresh;
}

}  // namespace

std::string xChatMessageText(const DecryptedEvent& event,
                             const std::vector<std::string>& attachmentLines) {
  std::string text = event.text;
  for (const std::string& line : attachmentLines) {
    if (line.empty()) continue;
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

std::string xChatMessageText(const DecryptedEvent& event) {
  std::vector<std::string> lines;
  for (const std::string& kind : event.attachments) lines.push_back(attachmentLine(kind));
  return xChatMessageText(event, lines);
}

std::string xChatForwardedText(const DecryptedEvent& event,
                               const std::vector<std::string>& attachmentLines) {
  std::string text = xChatMessageText(event, attachmentLines);
  if (event.unencrypted) text += "\n(not end-to-end encrypted)";
  return text;
}

std::string keptNoticeText(std::string_view username, std::string_view createdAt,
                           std::string_view reason) {
  return "[X Chat] a message from @" + std::string(username) + " at " + std::string(createdAt) +
         " could not be opened by this relay (" + shortKeptReason(reason) +
         "); it is kept and tried again after an update";
}

bool isForwardedKind(const DecryptedEvent& event, std::string_view accountId) {
  if (!event.ok || event.type != "message") return false;
  if (event.contentType != "text" && !event.contentType.empty()) return false;
  if (event.text.empty() && event.attachments.empty()) return false;
  return event.senderId != accountId;
}

XChatStart prepareXChatOrExit(StateLock lock, std::string_view settings) {
  std::optional<XChatCursor> cursor = readCursorOrExit();
  std::vector<KeptEvent> kept = readKeptOrExit();
  checkXTokensFileOrExit(settings);
  XChatKeys keys = readKeyFileOrExit();
  // No answer or log line may echo them, even one that reflects a request.
  addSecret(keys.privateKeys);
  XChatStart start{std::move(lock), {}, false, std::move(kept), {}, {}, {}, {}};
  start.helper = startHelperOrExit();
  // Every local check has passed: only now may the OAuth 1.0a token be
  // exchanged, so that the account check already carries the Bearer token.
  TwitterConfig config = quietTwitterSettings(settings);
  TwitterClient client = twitterClientFor(config);
  attachXUserTokens(client, config);
  start.bearer = client.bearer;
  start.account = ownAccountOrExit(client);
  ApiAnswer<std::vector<XChatPublicKey>> own = fetchPublicKeys(client, start.account.Id);
  if (own.outcome != ApiOutcome::kAnswer) {
    exitWith(own.failure + "; the X Chat intake cannot check " + kXChatKeysFileName +
             " without the account's registered public key");
  }
  const XChatPublicKey* registered = nullptr;
  for (const XChatPublicKey& key : own.body) {
    if (decimalUint64(key.publicKeyVersion) == decimalUint64(keys.keyVersion)) registered = &key;
  }
  if (!registered) {
    exitWith(keyFileLine("no public key is registered for the account under key_version " +
                         keys.keyVersion));
  }
  HelperReply loaded = start.helper->load(keys, start.account.Id, registered->publicKey);
  wipeSecret(keys.privateKeys);
  if (!loaded.ok) exitWith(keyFileLine(loaded.error));
  start.publicKeys[start.account.Id] = std::move(own.body);
  // Last of the checks: a start that fails before here claims no first start.
  start.firstStart = !cursor;
  start.cursor = cursor ? *std::move(cursor) : startCursorOrExit();
  return start;
}

namespace {

// When the next poll may come after `answer`, as the shared wait policy
// says; nullopt when X refused the credentials for good and the intake ends.
std::optional<NextPoll> nextPollAfter(const TwitterClient& client, const PollResult& answer,
                                      PollWaits& waits, ForwardHold& hold) {
  if (answer.outcome != ApiOutcome::kAnswer) endIntakeIfTokensGivenUp(client, "x_chat");
  std::optional<NextPoll> next =
      waits.afterPoll(answer.outcome, answer.rateLimit, answer.failure, hold, unixNow(),
                      "GET " + redactedUrl(client.apiV2Base + "chat/conversations"));
  if (next) return next;
  logLine(answer.failure +
          "; X refuses the credentials or the app lacks the \"Read, write and Direct "
          "Messages\" permission (or the tokens predate it): the x_chat intake has ended");
  return std::nullopt;
}

// While the stream is up the poll is only the safety net: ten intervals
// apart, and at least every 10 minutes.
std::chrono::seconds safetyNetInterval(std::chrono::seconds interval) {
  return std::min<std::chrono::seconds>(interval * 10, std::chrono::minutes(10));
}

}  // namespace

void listenForXChat(const TwitterClient& client, XChatStart& start,
                    const ListeningSettings& settings, MatrixSession& matrix) {
  writeLine("Starting Stream...");
  if (start.firstStart) {
    writeLine(std::string(kXChatCursorFileName) +
              " started: X Chat messages from before this start are not forwarded");
  }
  XChatCursor& cursor = start.cursor;
  const std::chrono::seconds interval = settings.pollInterval;
  ForwardHold hold(interval, kLongestWait);
  XChatPoller poller(client, start, cursor, hold, matrix);
  PollWaits waits(interval);
  const bool withStream = settings.xChatDelivery == XChatDelivery::kStream;
  const std::chrono::seconds safetyNet = safetyNetInterval(interval);
  // Brought up after the first poll, which catches up what came while the
  // relay was stopped.
  std::optional<XChatActivity> activity;
  for (;;) {
    PollResult answer = poller.poll();
    std::optional<NextPoll> next = nextPollAfter(client, answer, waits, hold);
    if (!next) {
      if (activity) activity->stop();
      start.helper->stop();
      logLine(waitForTerminationSignal());
      writeLine("Stopping Stream...");
      return;
    }
    if (!next->line.empty()) logLine(next->line);
    if (!withStream) {
      // A plain timed wait: SIGINT and SIGTERM end the process at once
      // meanwhile, and the helper with it.
      std::this_thread::sleep_for(next->wait);
      continue;
    }
    if (!activity) activity.emplace(client, start.account.Id, safetyNet);
    // One thread forwards: deliveries are handled here, between polls.
    using Clock = XChatActivity::Clock;
    const Clock::time_point polled = Clock::now();
    const Clock::time_point normalDue = polled + next->wait;
    // Sooner than its interval only after a poll that asked for no longer wait.
    const bool mayPollSooner = answer.outcome == ApiOutcome::kAnswer && next->wait <= interval;
    bool pollAtNormalInterval = false;
    bool pollNow = false;
    for (;;) {
      Clock::time_point due = normalDue;
      if (activity->up() && !pollAtNormalInterval) due = std::max(due, polled + safetyNet);
      if (pollNow && mayPollSooner) due = Clock::now();
      XChatActivity::Woken woken = activity->waitUntil(due);
      if (woken == XChatActivity::Woken::kPollDue) break;
      if (woken == XChatActivity::Woken::kCatchUp) pollAtNormalInterval = true;
      if (woken != XChatActivity::Woken::kDelivery) continue;
      DeliveryLeft left = poller.handleDelivery(activity->delivery());
      if (left != DeliveryLeft::kNothing) pollAtNormalInterval = true;
      if (left == DeliveryLeft::kPollNow) pollNow = true;
    }
  }
}
