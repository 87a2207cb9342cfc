#include "twitterXChat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "matrix.h"
#include "platform/base64.h"
#include "platform/childProcess.h"
#include "platform/console.h"
#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "platform/logLine.h"
#include "platform/ownedFd.h"
#include "platform/secretFile.h"
#include "platform/secretMask.h"
#include "platform/stateFile.h"
#include "platform/terminationSignal.h"
#include "platform/textFields.h"
#include "platform/unixTime.h"
#include "pollWaits.h"
#include "twitterConfigClient.h"
#include "twitterDmEvents.h"
#include "twitter_api/accountRequest.h"
#include "twitter_api/errorAnswer.h"
#include "twitter_api/twitterTime.h"
#include "xTokens.h"

namespace {

using Json = nlohmann::ordered_json;

// Most polls find nothing new: the first page of each walk is small, the
// later ones (a burst) as large as X allows. The bounds keep one poll's work
// finite whatever happened while the relay was stopped.
constexpr int kConversationsPageSize = 50;
constexpr int kMostConversationPages = 10;
constexpr int kFirstEventsPageSize = 20;
constexpr int kLaterEventsPageSize = 100;
constexpr int kMostEventPages = 10;  // per conversation and poll
constexpr size_t kLargestKeyFile = 64 * 1024;

std::int64_t unixNowMsec() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string keyFileLine(const std::string& reason) {
  return std::string(kXChatKeysFileName) + ": " + reason;
}

// Reads the key file whole after checking what it is; exits on any problem.
XChatKeys readKeyFileOrExit() {
  OwnedFd fd(::open(kXChatKeysFileName, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    int error = errno;
    exitWith(keyFileLine(std::string("cannot be read (") + std::strerror(error) +
                         "); the X Chat intake needs the account's keys there"));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    int error = errno;
    exitWith(keyFileLine(std::string("cannot be read (") + std::strerror(error) + ")"));
  }
  if (std::optional<std::string> problem = keyFileModeProblem(info, ::geteuid())) {
    exitWith(keyFileLine(*problem));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      exitWith(keyFileLine(std::string("cannot be read (") + std::strerror(error) + ")"));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
    if (content.size() > kLargestKeyFile) {
      exitWith(keyFileLine("is larger than a key file can be"));
    }
  }
  fd.reset();
  std::variant<XChatKeys, std::string> keys = keysInFile(content);
  // The content held the private keys: it goes now, not at the end of the run.
  wipeSecret(content);
  if (std::string* problem = std::get_if<std::string>(&keys)) exitWith(keyFileLine(*problem));
  return std::get<XChatKeys>(std::move(keys));
}

std::unique_ptr<XChatHelper> startHelperOrExit() {
  std::optional<std::string> node = findOnPath("node");
  if (!node) {
    exitWith("the X Chat intake needs Node.js " + std::to_string(kOldestNodeMajor) +
             " or newer, and \"node\" is not on PATH: run scripts/install-deps (it installs "
             "Debian's nodejs and the Chat XDK)");
  }
  std::vector<std::string> tried;
  std::optional<std::string> script = findHelperScript(tried);
  if (!script) {
    std::string places;
    for (const std::string& place : tried) places += (places.empty() ? "" : " nor ") + place;
    exitWith("the X Chat helper is not installed: neither " + places +
             " exists (make install puts it beside the binary)");
  }
  auto helper = std::make_unique<XChatHelper>();
  if (std::optional<std::string> failure = helper->start(*node, *script)) exitWith(*failure);
  return helper;
}

// The account by 2/users/me; exits when X does not say, since the account's
// user ID is what its keys are registered under.
OwnAccount ownAccountOrExit(const TwitterClient& client) {
  HttpRequest request = usersMeRequest(client);
  HttpResult result = sendSigned(client, request);
  std::string where = "GET " + redactedUrl(request.url.substr(0, request.url.find('?'))) + ": ";
  OwnAccount account;
  if (!result.response) {
    exitWith(result.failure + "; the X Chat intake cannot check " + kXChatKeysFileName +
             " without the account's user ID");
  }
  long status = result.response->status;
  if (status < 200 || status > 299) {
    exitWith(where + failedExchangeReason(result) + "; the X Chat intake cannot check " +
             kXChatKeysFileName + " without the account's user ID");
  }
  Json answer = parseRepairingJson(result.response->body);
  auto data = answer.is_object() ? answer.find("data") : answer.end();
  if (data != answer.end()) {
    decodeParsedTextFields(*data, {{"id", &account.Id},
                                   {"name", &account.user.Name},
                                   {"username", &account.user.ScreenName},
                                   {"location", &account.user.Location},
                                   {"created_at", &account.user.CreatedAt}});
  }
  if (!isDigits(account.Id, kUint64Digits)) exitWith(where + "the answer names no account");
  if (!account.user.CreatedAt.empty()) {
    account.user.CreatedAt = classicTwitterTime(account.user.CreatedAt);
  }
  return account;
}

std::vector<XChatPublicKey> allKeys(
    const std::map<std::string, std::vector<XChatPublicKey>>& keys) {
  std::vector<XChatPublicKey> all;
  for (const auto& [user, entries] : keys) all.insert(all.end(), entries.begin(), entries.end());
  return all;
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

// What one poll failed on, or nothing.
struct PollFailure {
  XChatOutcome outcome = XChatOutcome::kAnswer;
  RateLimit rateLimit;
  std::string failure;
  bool requestError = false;  // a 4xx other than 401, 403 and 429
};

// A status no repetition of the same request can change.
bool isRequestError(long status) { return status >= 400 && status <= 499; }

template <typename Body>
PollFailure failureOf(const XChatAnswer<Body>& answer) {
  return {answer.outcome, answer.rateLimit, answer.failure,
          answer.outcome == XChatOutcome::kFailed && isRequestError(answer.status)};
}

struct ConversationRead {
  std::string id;
  std::string key;                // its one form in the cursor
  bool known = false;             // in the cursor when the poll began
  std::vector<XChatEvent> fresh;  // after the cursor, newest first
  std::vector<std::string> keyEvents;
  std::uint64_t newestSeen = 0;
  bool leftOlder = false;
  size_t dropped = 0;  // events whose ID is not a 64-bit number
};

// One handled event of a conversation, oldest first.
struct Handled {
  XChatEvent event;
  DecryptedEvent decrypted;
  bool fromKept = false;  // a kept event that opens now: it leaves the file, not the cursor
};

std::vector<size_t> unencryptedIndexes(const std::vector<const XChatEvent*>& events) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i]->keyVersion.empty()) indexes.push_back(i);
  }
  return indexes;
}

std::string keptKey(std::string_view conversationId, std::string_view sequenceId) {
  return std::string(conversationId) + " " + std::string(sequenceId);
}

class XChatPoller {
 public:
  XChatPoller(const TwitterClient& client, XChatStart& start, XChatCursor& cursor,
              ForwardHold& hold)
      : client_(client), start_(start), cursor_(cursor), hold_(hold) {}

  // One poll; the failure that ended it early, if any.
  PollFailure poll();

 private:
  std::optional<PollFailure> changedConversations(std::vector<XChatConversation>& changed);
  std::optional<PollFailure> readConversation(ConversationRead& read);
  std::optional<PollFailure> ensureKeys(const std::set<std::string>& users, bool again);
  std::optional<PollFailure> decryptAll(ConversationRead& read, std::vector<Handled>& handled);
  // False when a forward failed for a passing reason or is held: the poll
  // stops there.
  bool handleInOrder(const ConversationRead& read, std::vector<Handled>& handled);
  // Forwards a message; false when the poll must stop there.
  bool forward(const std::string& conversationId, const Handled& item);
  // Why a message is not forwarded in conversation `key`: signed for another
  // one, an ID that cannot be remembered, or forwarded already.
  std::optional<std::string> notForwardedReason(const std::string& key,
                                                const DecryptedEvent& decrypted) const;
  // A kept event that opens now: forwarded when it is a message, then out
  // of the file; false when the poll must stop there.
  bool handleReopened(const std::string& conversationId, const Handled& item);
  // Keeps an event that does not open and tells the room; false when the
  // notice must be sent again and the poll stops there.
  bool keepAndTell(const ConversationRead& read, const XChatEvent& event,
                   const std::string& reason);
  bool sendNotice(KeptEvent& kept);
  // The kept events worth trying now (all after a start, else those whose
  // sender has new keys or whose forward must be repeated), placed at the
  // front of their conversation's events when it was read, else in `atOnce`.
  std::optional<PollFailure> retryKept(const std::vector<ConversationRead>& reads,
                                       std::vector<std::vector<Handled>>& handled,
                                       std::vector<std::pair<std::string, Handled>>& atOnce);
  // Moves the conversation's cursor to `sequence` and saves it.
  void moveTo(const ConversationRead& read, std::uint64_t sequence);
  void save();
  void saveKept();
  // The sender's username: from the listings, else asked once of
  // 2/users/{id}; the user ID when X names none.
  std::string usernameOf(const std::string& userId);

  const TwitterClient& client_;
  XChatStart& start_;
  XChatCursor& cursor_;
  ForwardHold& hold_;
  std::map<std::string, std::string> usernames_;
  RateLimit lastRateLimit_;
  bool walkWholeList_ = true;
  bool retryAllKept_ = true;             // until the first poll that got that far
  std::set<std::string> renewedKeys_;    // senders whose keys changed this poll
  std::set<std::string> repeatForward_;  // kept events that opened but are not handled yet
  std::set<std::string> listed_;         // the cursor IDs the last listing showed
  size_t unreadableNewest_ = 0;          // in the last listing
  std::set<std::string> refusedIds_;     // listed IDs refused, each logged once
};

std::optional<PollFailure> XChatPoller::changedConversations(
    std::vector<XChatConversation>& changed) {
  std::string token;
  for (int page = 0; page < kMostConversationPages; ++page) {
    XChatAnswer<XChatConversationsPage> answer =
        fetchConversations(client_, kConversationsPageSize, token);
    if (answer.outcome != XChatOutcome::kAnswer) return failureOf(answer);
    lastRateLimit_ = answer.rateLimit;
    unreadableNewest_ += answer.body.unreadableNewest;
    for (auto& [id, name] : answer.body.usernames) usernames_[id] = name;
    for (XChatConversation& conversation : answer.body.conversations) {
      if (!conversation.type.empty() && conversation.type != "direct" &&
          conversation.type != "group") {
        continue;
      }
      std::optional<std::string> key = cursorConversationId(conversation.id, start_.account.Id);
      if (!key) {
        if (refusedIds_.insert(conversation.id).second) logLine(refusedIdLine(conversation.id));
        continue;
      }
      listed_.insert(*key);
      auto known = cursor_.conversations.find(*key);
      std::optional<std::uint64_t> newest = decimalUint64(conversation.newestEventId);
      if (known != cursor_.conversations.end() && newest && *newest <= known->second.lastSequence) {
        // Most recently active first: once every poll has finished its work,
        // the first one with nothing new ends the walk. After a start or a
        // poll cut short, a less active conversation may still hold events
        // newer than its cursor, so the whole list is looked at.
        if (!walkWholeList_) return std::nullopt;
        continue;
      }
      changed.push_back(std::move(conversation));
    }
    token = answer.body.nextToken;
    if (token.empty()) return std::nullopt;
  }
  logLine("the conversation list has more than " + std::to_string(kMostConversationPages) +
          " pages of changed conversations; the rest are read on the next poll");
  return std::nullopt;
}

std::optional<PollFailure> XChatPoller::readConversation(ConversationRead& read) {
  auto known = cursor_.conversations.find(read.key);
  read.known = known != cursor_.conversations.end();
  std::string token;
  std::set<std::string> keyEventsSeen;
  for (int page = 0; page < kMostEventPages; ++page) {
    XChatAnswer<XChatEventsPage> answer = fetchConversationEvents(
        client_, read.id, page == 0 ? kFirstEventsPageSize : kLaterEventsPageSize, token);
    if (answer.outcome != XChatOutcome::kAnswer) return failureOf(answer);
    lastRateLimit_ = answer.rateLimit;
    read.dropped += answer.body.dropped;
    for (auto& [id, name] : answer.body.usernames) usernames_[id] = name;
    for (std::string& keyEvent : answer.body.keyEvents) {
      if (keyEventsSeen.insert(keyEvent).second) read.keyEvents.push_back(std::move(keyEvent));
    }
    bool reachedHandled = false;
    for (XChatEvent& event : answer.body.events) {
      read.newestSeen = std::max(read.newestSeen, event.sequence);
      if (read.known && event.sequence <= known->second.lastSequence) {
        reachedHandled = true;
        break;
      }
      // A conversation new to the cursor is read back to the first start.
      std::optional<std::int64_t> created = unixTimeOfIso8601(event.createdAt);
      if (!read.known && created && *created * 1000 < newConversationsFromMsec(cursor_) - 1000) {
        reachedHandled = true;
        break;
      }
      read.fresh.push_back(std::move(event));
    }
    token = answer.body.nextToken;
    if (reachedHandled || token.empty()) return std::nullopt;
  }
  read.leftOlder = true;
  return std::nullopt;
}

std::optional<PollFailure> XChatPoller::ensureKeys(const std::set<std::string>& users, bool again) {
  bool changed = false;
  for (const std::string& user : users) {
    if (user.empty() || (!again && start_.publicKeys.count(user))) continue;
    XChatAnswer<std::vector<XChatPublicKey>> answer = fetchPublicKeys(client_, user);
    // A user X answers for with a request error (gone, suspended) has no
    // keys: that user's events fail to verify and are logged, rather than
    // stopping every poll.
    if (answer.outcome == XChatOutcome::kFailed && isRequestError(answer.status)) {
      logLine(answer.failure + "; the events of user " + user + " cannot be verified");
      answer.body.clear();
    } else if (answer.outcome != XChatOutcome::kAnswer) {
      return failureOf(answer);
    }
    auto versionsOf = [](const std::vector<XChatPublicKey>& keys) {
      std::set<std::string> versions;
      for (const XChatPublicKey& key : keys)
        versions.insert(key.publicKeyVersion + key.signingPublicKey);
      return versions;
    };
    auto known = start_.publicKeys.find(user);
    if (known == start_.publicKeys.end() || versionsOf(known->second) != versionsOf(answer.body)) {
      renewedKeys_.insert(user);
    }
    start_.publicKeys[user] = std::move(answer.body);
    changed = true;
  }
  if (!changed) return std::nullopt;
  HelperReply reply = start_.helper->setSigningKeys(allKeys(start_.publicKeys));
  if (!reply.ok) return PollFailure{XChatOutcome::kFailed, {}, reply.error};
  return std::nullopt;
}

std::optional<PollFailure> XChatPoller::decryptAll(ConversationRead& read,
                                                   std::vector<Handled>& handled) {
  std::set<std::string> senders;
  std::vector<std::string> encoded;
  std::vector<const XChatEvent*> events;
  for (const XChatEvent& event : read.fresh) {
    senders.insert(event.senderId);
    encoded.push_back(event.encodedEvent);
    events.push_back(&event);
  }
  if (std::optional<PollFailure> failure = ensureKeys(senders, false)) return failure;
  DecryptReply reply = start_.helper->decrypt(read.keyEvents, encoded, unencryptedIndexes(events));
  if (!reply.reply.ok) return PollFailure{XChatOutcome::kFailed, {}, reply.reply.error};
  // An event that does not open may name a key the cache lacks: the senders'
  // keys are fetched once more and those events tried again.
  std::vector<size_t> failed;
  std::set<std::string> failedSenders;
  for (size_t i = 0; i < reply.results.size(); ++i) {
    if (!reply.results[i].ok) {
      failed.push_back(i);
      failedSenders.insert(read.fresh[i].senderId);
    }
  }
  if (!failed.empty()) {
    if (std::optional<PollFailure> failure = ensureKeys(failedSenders, true)) return failure;
    std::vector<std::string> again;
    std::vector<const XChatEvent*> againEvents;
    for (size_t i : failed) {
      again.push_back(read.fresh[i].encodedEvent);
      againEvents.push_back(&read.fresh[i]);
    }
    DecryptReply retry =
        start_.helper->decrypt(read.keyEvents, again, unencryptedIndexes(againEvents));
    if (!retry.reply.ok) return PollFailure{XChatOutcome::kFailed, {}, retry.reply.error};
    for (size_t k = 0; k < failed.size(); ++k) {
      if (retry.results[k].ok) reply.results[failed[k]] = std::move(retry.results[k]);
    }
  }
  for (size_t i = read.fresh.size(); i-- > 0;) {
    handled.push_back({read.fresh[i], std::move(reply.results[i])});
  }
  return std::nullopt;
}

std::string XChatPoller::usernameOf(const std::string& userId) {
  auto known = usernames_.find(userId);
  if (known != usernames_.end()) return known->second;
  XChatAnswer<std::string> answer = fetchUsername(client_, userId);
  std::string name = answer.outcome == XChatOutcome::kAnswer ? answer.body : std::string();
  // Asked once: a user X cannot name is shown by ID from then on.
  usernames_[userId] = name.empty() ? userId : name;
  return usernames_[userId];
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

bool XChatPoller::forward(const std::string& conversationId, const Handled& item) {
  const XChatEvent& event = item.event;
  const DecryptedEvent& decrypted = item.decrypted;
  // A kept record of a conversation listed under an ID of no documented
  // form (an older relay read those) matches no signed conversation.
  std::string key = cursorConversationId(conversationId, start_.account.Id).value_or("");
  if (std::optional<std::string> reason = notForwardedReason(key, decrypted)) {
    logLine("X Chat message " + event.id + " in conversation " + logSafe(conversationId) +
            " is not forwarded: " + *reason);
    return true;
  }
  std::string sender = decrypted.senderId.empty() ? event.senderId : decrypted.senderId;
  std::string shown = usernameOf(sender);
  std::string txnId = "xchat-" + decrypted.messageId;
  ForwardResult result = matrixSendMsg(shown, xChatForwardedText(decrypted),
                                       classicTwitterTimeOfMsec(decrypted.createdAtMsec), txnId);
  hold_.note(result);
  // A kept event of a conversation the cursor has forgotten gives it no entry.
  if (result == ForwardResult::kDelivered && (!item.fromKept || cursor_.conversations.count(key))) {
    rememberForwarded(cursor_, key, decrypted.messageId, event.sequence, unixNowMsec());
  }
  // The log line of the hold says why and what to do.
  if (result == ForwardResult::kHeld) return false;
  if (result == ForwardResult::kPassingFailure) {
    logLine("X Chat message " + event.id + " in conversation " + logSafe(conversationId) +
            " was not delivered; it is sent again on the next poll");
    return false;
  }
  if (result == ForwardResult::kFinalFailure) {
    logLine("X Chat message " + event.id + " in conversation " + logSafe(conversationId) +
            " was refused by the homeserver; it is given up");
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

bool XChatPoller::handleReopened(const std::string& conversationId, const Handled& item) {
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
  std::string shown = kept.senderId.empty() ? std::string("unknown") : usernameOf(kept.senderId);
  std::string time =
      kept.createdAt.empty() ? std::string("an unknown time") : classicTwitterTime(kept.createdAt);
  ForwardResult result = matrixSendNotice(
      keptNoticeText(shown, time, kept.reason),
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
    KeptEvent kept{read.id,        event.id, event.senderId, event.createdAt, event.encodedEvent,
                   read.keyEvents, reason,   false};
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

bool XChatPoller::handleInOrder(const ConversationRead& read, std::vector<Handled>& handled) {
  const std::string& accountId = start_.account.Id;
  bool anyFresh = false;
  for (Handled& item : handled) {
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
  if (read.newestSeen > 0 &&
      (known == cursor_.conversations.end() || known->second.lastSequence < read.newestSeen) &&
      !anyFresh) {
    moveTo(read, read.newestSeen);
  }
  return true;
}

std::optional<PollFailure> XChatPoller::retryKept(
    const std::vector<ConversationRead>& reads, std::vector<std::vector<Handled>>& handled,
    std::vector<std::pair<std::string, Handled>>& atOnce) {
  std::map<std::string, std::vector<const KeptEvent*>> byConversation;
  std::set<std::string> senders;
  for (const KeptEvent& kept : start_.kept) {
    if (retryAllKept_ || renewedKeys_.count(kept.senderId) ||
        repeatForward_.count(keptKey(kept.conversationId, kept.sequenceId))) {
      byConversation[kept.conversationId].push_back(&kept);
      senders.insert(kept.senderId);
    }
  }
  if (std::optional<PollFailure> failure = ensureKeys(senders, false)) return failure;
  std::vector<std::pair<std::string, Handled>> reopened;
  for (const auto& [conversationId, records] : byConversation) {
    std::vector<std::string> keyEvents;
    std::set<std::string> keyEventsSeen;
    std::vector<std::string> encoded;
    for (const KeptEvent* kept : records) {
      for (const std::string& keyEvent : kept->keyEvents) {
        if (keyEventsSeen.insert(keyEvent).second) keyEvents.push_back(keyEvent);
      }
      encoded.push_back(kept->encodedEvent);
    }
    // Kept events are opened as encrypted ones: a signature must verify.
    DecryptReply reply = start_.helper->decrypt(keyEvents, encoded);
    if (!reply.reply.ok) return PollFailure{XChatOutcome::kFailed, {}, reply.reply.error};
    for (size_t i = 0; i < records.size(); ++i) {
      if (!reply.results[i].ok) continue;
      // Until it is handled: a poll that stops before it tries it next time.
      repeatForward_.insert(keptKey(conversationId, records[i]->sequenceId));
      XChatEvent event;
      event.id = records[i]->sequenceId;
      event.sequence = decimalUint64(event.id).value_or(0);
      event.senderId = records[i]->senderId;
      event.createdAt = records[i]->createdAt;
      reopened.push_back({conversationId, {std::move(event), std::move(reply.results[i]), true}});
    }
  }
  retryAllKept_ = false;
  renewedKeys_.clear();
  // Older than anything new of their conversation: they go first in it.
  for (size_t r = reads.size(); r-- > 0;) {
    std::vector<Handled> front;
    for (auto& [conversationId, item] : reopened) {
      if (conversationId == reads[r].id) front.push_back(std::move(item));
    }
    handled[r].insert(handled[r].begin(), std::make_move_iterator(front.begin()),
                      std::make_move_iterator(front.end()));
    std::erase_if(reopened, [&](const auto& entry) { return entry.first == reads[r].id; });
  }
  atOnce = std::move(reopened);
  return std::nullopt;
}

PollFailure XChatPoller::poll() {
  std::vector<XChatConversation> changed;
  listed_.clear();
  unreadableNewest_ = 0;
  if (std::optional<PollFailure> failure = changedConversations(changed)) return *failure;
  for (const std::string& line : noteListing(cursor_, listed_, start_.account.Id, unixNowMsec())) {
    logLine(line);
  }
  if (unreadableNewest_ > 0) {
    logLine("the conversation list gave " + std::to_string(unreadableNewest_) +
            " conversation(s) a newest_event_id that is not a 64-bit number; their events are "
            "read each poll");
  }
  // Every walk is read and decrypted before anything is forwarded, so that
  // conversations go in the order of their oldest new message.
  std::vector<ConversationRead> reads;
  std::vector<std::vector<Handled>> handled;
  for (const XChatConversation& conversation : changed) {
    ConversationRead read;
    read.id = conversation.id;
    read.key = *cursorConversationId(read.id, start_.account.Id);
    if (std::optional<PollFailure> failure = readConversation(read)) {
      // A conversation X will not serve (gone, or not the account's any
      // more) must not hold up the others; it is tried again next poll.
      if (failure->outcome == XChatOutcome::kFailed && failure->requestError) {
        logLine(failure->failure + "; conversation " + logSafe(read.id) + " is left this poll");
        continue;
      }
      return *failure;
    }
    if (read.dropped > 0) {
      logLine("conversation " + logSafe(read.id) + ": " + std::to_string(read.dropped) +
              " event(s) were left out: their ID is not a 64-bit number");
    }
    reads.push_back(std::move(read));
  }
  handled.resize(reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    if (std::optional<PollFailure> failure = decryptAll(reads[i], handled[i])) return *failure;
  }
  std::vector<std::pair<std::string, Handled>> atOnce;
  if (std::optional<PollFailure> failure = retryKept(reads, handled, atOnce)) return *failure;
  // The room hears of earlier kept events first, then of what opens now in
  // a conversation with nothing new.
  walkWholeList_ = true;
  for (KeptEvent& kept : start_.kept) {
    if (!kept.noticeDelivered && !sendNotice(kept))
      return {XChatOutcome::kAnswer, lastRateLimit_, {}};
  }
  for (const auto& [conversationId, item] : atOnce) {
    if (!handleReopened(conversationId, item)) return {XChatOutcome::kAnswer, lastRateLimit_, {}};
  }
  // An event kept now tells the room of itself: it counts as a message.
  auto oldest = [&](size_t i) {
    for (const Handled& item : handled[i]) {
      if (item.decrypted.ok && isForwardedKind(item.decrypted, start_.account.Id)) {
        return decimalUint64(item.decrypted.createdAtMsec).value_or(0);
      }
      if (!item.decrypted.ok) {
        std::optional<std::int64_t> created = unixTimeOfIso8601(item.event.createdAt);
        return created && *created >= 0 ? static_cast<std::uint64_t>(*created) * 1000 : 0;
      }
    }
    return std::numeric_limits<std::uint64_t>::max();
  };
  std::vector<size_t> order(reads.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return oldest(a) < oldest(b); });
  walkWholeList_ = false;
  for (size_t i : order) {
    if (!handleInOrder(reads[i], handled[i])) {
      walkWholeList_ = true;
      break;
    }
    if (reads[i].leftOlder) {
      logLine("conversation " + logSafe(reads[i].id) + ": older events were left (more than " +
              std::to_string(kMostEventPages) + " pages had arrived since the last poll)");
    }
  }
  return {XChatOutcome::kAnswer, lastRateLimit_, {}};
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

std::optional<std::string> keyFileModeProblem(const struct stat& info, uid_t user) {
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if ((info.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("may be read or written by others than its owner (mode ") + mode +
           "); it holds the private keys: chmod 600 " + kXChatKeysFileName;
  }
  if (info.st_uid != user) {
    return "belongs to user " + std::to_string(info.st_uid) + ", not to the relay's user " +
           std::to_string(user);
  }
  return std::nullopt;
}

std::variant<XChatKeys, std::string> keysInFile(std::string_view content) {
  const std::string shape = "not {\"private_keys\":\"<base64>\",\"key_version\":\"<digits>\"}";
  if (holdsNulByte(content)) return shape;
  Json file = parseJsonText(content);
  if (!file.is_object()) return shape;
  XChatKeys keys;
  auto privateKeys = file.find("private_keys");
  auto version = file.find("key_version");
  if (privateKeys == file.end() || !privateKeys->is_string() || version == file.end()) {
    return shape;
  }
  keys.privateKeys = privateKeys->get<std::string>();
  // The parsed copy of the secret is wiped before it goes, and so is the
  // kept one when the file is refused.
  wipeSecret(privateKeys->get_ref<std::string&>());
  if (version->is_string()) keys.keyVersion = version->get<std::string>();
  if (version->is_number_unsigned())
    keys.keyVersion = std::to_string(version->get<std::uint64_t>());
  std::string problem;
  if (!isBase64(keys.privateKeys)) problem = ": \"private_keys\" is not base64";
  if (problem.empty() && !isDigits(keys.keyVersion, kUint64Digits))
    problem = ": \"key_version\" is not digits";
  if (problem.empty()) return keys;
  wipeSecret(keys.privateKeys);
  return shape + problem;
}

std::string xChatMessageText(const DecryptedEvent& event) {
  std::string text = event.text;
  for (const std::string& kind : event.attachments) {
    if (!text.empty()) text += "\n";
    text += "[attachment: " + kind + "]";
  }
  return text;
}

std::string xChatForwardedText(const DecryptedEvent& event) {
  std::string text = xChatMessageText(event);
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
  XChatAnswer<std::vector<XChatPublicKey>> own = fetchPublicKeys(client, start.account.Id);
  if (own.outcome != XChatOutcome::kAnswer) {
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
  HelperReply signing = start.helper->setSigningKeys(allKeys(start.publicKeys));
  if (!signing.ok) exitWith(signing.error);
  // Last of the checks: a start that fails before here claims no first start.
  start.firstStart = !cursor;
  start.cursor = cursor ? *std::move(cursor) : startCursorOrExit();
  return start;
}

void listenForXChat(const TwitterClient& client, XChatStart& start) {
  writeLine("Starting Stream...");
  if (start.firstStart) {
    writeLine(std::string(kXChatCursorFileName) +
              " started: X Chat messages from before this start are not forwarded");
  }
  XChatCursor& cursor = start.cursor;
  const std::chrono::seconds interval(twitterConfig.PollSeconds);
  ForwardHold hold(interval, kLongestWait);
  XChatPoller poller(client, start, cursor, hold);
  PollWaits waits(interval);
  for (;;) {
    PollFailure answer = poller.poll();
    NextPoll next;
    switch (answer.outcome) {
      case XChatOutcome::kAnswer:
        next = waits.afterPage(hold.waitAfterPoll(), answer.rateLimit, unixNow(),
                               "GET " + redactedUrl(client.apiV2Base + "chat/conversations"));
        break;
      case XChatOutcome::kRateLimited:
        next = waits.afterRateLimit(answer.rateLimit, unixNow(), answer.failure);
        break;
      case XChatOutcome::kFailed:
        next = waits.afterFailure(answer.failure);
        break;
      case XChatOutcome::kRefused:
        logLine(answer.failure +
                "; X refuses the credentials or the app lacks the \"Read, write and Direct "
                "Messages\" permission (or the tokens predate it): the x_chat intake has ended");
        start.helper->stop();
        logLine(waitForTerminationSignal());
        writeLine("Stopping Stream...");
        return;
    }
    if (!next.line.empty()) logLine(next.line);
    // A plain timed wait: SIGINT and SIGTERM end the process at once
    // meanwhile, and the helper with it.
    std::this_thread::sleep_for(next.wait);
  }
}
