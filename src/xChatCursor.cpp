#include "xChatCursor.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "platform/stateFile.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kLongestUserId = 19;  // X's pattern: 1 to 19 digits

// A user or group number without leading zeros; nullopt unless 1 to 19 digits.
std::optional<std::string> idNumber(std::string_view digits) {
  if (!isDigits(digits, kLongestUserId)) return std::nullopt;
  return std::to_string(*decimalUint64(digits));
}

std::string pairId(const std::string& a, const std::string& b) {
  bool aFirst = a.size() != b.size() ? a.size() < b.size() : a <= b;
  return aFirst ? a + "-" + b : b + "-" + a;
}

bool isPairOrGroup(const std::string& key) {
  return key.find('-') != std::string::npos || key.starts_with('g');
}

std::optional<std::int64_t> msecOf(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::optional<std::uint64_t> number = decimalUint64(value.get_ref<const std::string&>());
  if (!number || *number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

void keepWithinBounds(std::vector<RememberedMessage>& forwarded, std::int64_t nowMsec) {
  std::erase_if(forwarded, [&](const RememberedMessage& remembered) {
    return nowMsec - remembered.forwardedMsec >= kRememberedMsec;
  });
  if (forwarded.size() > kMostRememberedMessages) {
    forwarded.erase(forwarded.begin(),
                    forwarded.end() - static_cast<long>(kMostRememberedMessages));
  }
}

// One conversation written in two forms: the later of each, and the IDs of
// both, the last kMostRememberedMessages by time.
void mergeInto(XChatConversationCursor& into, XChatConversationCursor from) {
  into.lastSequence = std::max(into.lastSequence, from.lastSequence);
  into.listedMsec = std::max(into.listedMsec, from.listedMsec);
  for (RememberedMessage& remembered : from.forwarded) {
    bool known = std::any_of(
        into.forwarded.begin(), into.forwarded.end(),
        [&](const RememberedMessage& r) { return r.messageId == remembered.messageId; });
    if (!known) into.forwarded.push_back(std::move(remembered));
  }
  std::stable_sort(into.forwarded.begin(), into.forwarded.end(),
                   [](const RememberedMessage& a, const RememberedMessage& b) {
                     return a.forwardedMsec < b.forwardedMsec;
                   });
  if (into.forwarded.size() > kMostRememberedMessages) {
    into.forwarded.erase(into.forwarded.begin(),
                         into.forwarded.end() - static_cast<long>(kMostRememberedMessages));
  }
}

void addEntry(XChatCursor& cursor, const std::string& key, XChatConversationCursor entry) {
  auto [place, added] = cursor.conversations.try_emplace(key, entry);
  if (!added) mergeInto(place->second, std::move(entry));
}

std::optional<XChatConversationCursor> entryInFile(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto sequence = value.find("sequence");
  auto listed = value.find("listed_msec");
  auto forwarded = value.find("forwarded");
  if (sequence == value.end() || !sequence->is_string() || listed == value.end() ||
      forwarded == value.end() || !forwarded->is_object() ||
      forwarded->size() > kMostRememberedMessages) {
    return std::nullopt;
  }
  XChatConversationCursor entry;
  std::optional<std::uint64_t> number = decimalUint64(sequence->get_ref<const std::string&>());
  std::optional<std::int64_t> listedMsec = msecOf(*listed);
  if (!number || !listedMsec) return std::nullopt;
  entry.lastSequence = *number;
  entry.listedMsec = *listedMsec;
  for (const auto& [messageId, when] : forwarded->items()) {
    std::optional<std::int64_t> forwardedMsec = msecOf(when);
    if (!isRememberableMessageId(messageId) || !forwardedMsec) return std::nullopt;
    entry.forwarded.push_back({messageId, *forwardedMsec});
  }
  std::stable_sort(entry.forwarded.begin(), entry.forwarded.end(),
                   [](const RememberedMessage& a, const RememberedMessage& b) {
                     return a.forwardedMsec < b.forwardedMsec;
                   });
  return entry;
}

std::string forgottenLine(const std::string& key, std::string_view why) {
  return "X Chat conversation " + key + " leaves " + kXChatCursorFileName + ": " +
         std::string(why) +
         "; should it come back, what was created in it before it was last listed is not "
         "forwarded";
}

void forget(XChatCursor& cursor, std::map<std::string, XChatConversationCursor>::iterator entry) {
  cursor.forgottenMsec = std::max(cursor.forgottenMsec, entry->second.listedMsec);
  cursor.conversations.erase(entry);
}

}  // namespace

std::string xChatCursorText(const XChatCursor& cursor) {
  Json conversations = Json::object();
  for (const auto& [id, entry] : cursor.conversations) {
    Json forwarded = Json::object();
    for (const RememberedMessage& remembered : entry.forwarded) {
      forwarded[remembered.messageId] = std::to_string(remembered.forwardedMsec);
    }
    conversations[id] = Json{{"sequence", std::to_string(entry.lastSequence)},
                             {"listed_msec", std::to_string(entry.listedMsec)},
                             {"forwarded", std::move(forwarded)}};
  }
  return Json{{"first_start_msec", std::to_string(cursor.firstStartMsec)},
              {"forgotten_msec", std::to_string(cursor.forgottenMsec)},
              {"conversations", std::move(conversations)}}
             .dump(-1, ' ', false, Json::error_handler_t::replace) +
         "\n";
}

std::optional<XChatCursor> xChatCursorInFile(std::string_view content, std::int64_t nowMsec) {
  if (holdsNulByte(content)) return std::nullopt;
  Json file = parseJsonText(content);
  if (!file.is_object()) return std::nullopt;
  auto start = file.find("first_start_msec");
  auto forgotten = file.find("forgotten_msec");
  auto conversations = file.find("conversations");
  if (start == file.end() || conversations == file.end() || !conversations->is_object()) {
    return std::nullopt;
  }
  std::optional<std::int64_t> startMsec = msecOf(*start);
  std::optional<std::int64_t> forgottenMsec =
      forgotten == file.end() ? std::optional<std::int64_t>(0) : msecOf(*forgotten);
  if (!startMsec || !forgottenMsec) return std::nullopt;
  XChatCursor cursor;
  cursor.firstStartMsec = *startMsec;
  cursor.forgottenMsec = *forgottenMsec;
  size_t entries = 0;
  for (const auto& [id, value] : conversations->items()) {
    if (value.is_string()) {
      // The older form, as its writer wrote it: any listed ID, a sequence ID.
      std::optional<std::uint64_t> sequence = decimalUint64(value.get_ref<const std::string&>());
      if (id.empty() || !sequence || content.size() > kLargestStateFile) return std::nullopt;
      if (std::optional<std::string> key = cursorConversationId(id)) {
        addEntry(cursor, *key, {*sequence, nowMsec, {}});
      }
      continue;
    }
    std::optional<std::string> key = cursorConversationId(id);
    std::optional<XChatConversationCursor> entry = entryInFile(value);
    if (!key || !entry || ++entries > kMostCursorConversations) return std::nullopt;
    addEntry(cursor, *key, std::move(*entry));
  }
  return cursor;
}

std::optional<std::string> cursorConversationId(std::string_view id, std::string_view accountId) {
  if (id.starts_with('g')) {
    std::optional<std::string> group = idNumber(id.substr(1));
    if (!group) return std::nullopt;
    return "g" + *group;
  }
  size_t separator = id.find_first_of("-:");
  if (separator != std::string_view::npos) {
    std::optional<std::string> a = idNumber(id.substr(0, separator));
    std::optional<std::string> b = idNumber(id.substr(separator + 1));
    if (!a || !b) return std::nullopt;
    return pairId(*a, *b);
  }
  std::optional<std::string> other = idNumber(id);
  if (!other) return std::nullopt;
  std::optional<std::string> account = idNumber(accountId);
  return account ? pairId(*account, *other) : *other;
}

bool isRememberableMessageId(std::string_view messageId) {
  return !messageId.empty() && messageId.size() <= kLongestMessageId &&
         std::all_of(messageId.begin(), messageId.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
         });
}

bool wasForwarded(const XChatCursor& cursor, const std::string& key, std::string_view messageId) {
  auto entry = cursor.conversations.find(key);
  if (entry == cursor.conversations.end()) return false;
  const std::vector<RememberedMessage>& forwarded = entry->second.forwarded;
  return std::any_of(forwarded.begin(), forwarded.end(),
                     [&](const RememberedMessage& r) { return r.messageId == messageId; });
}

void rememberForwarded(XChatCursor& cursor, const std::string& key, const std::string& messageId,
                       std::uint64_t sequence, std::int64_t nowMsec) {
  if (wasForwarded(cursor, key, messageId)) return;
  auto entry =
      cursor.conversations.try_emplace(key, XChatConversationCursor{sequence, nowMsec, {}}).first;
  std::vector<RememberedMessage>& forwarded = entry->second.forwarded;
  forwarded.push_back({messageId, nowMsec});
  keepWithinBounds(forwarded, nowMsec);
}

void moveCursor(XChatCursor& cursor, const std::string& key, std::uint64_t sequence,
                std::int64_t nowMsec) {
  // Never back: one conversation listed in two writings is read twice.
  std::uint64_t& last =
      cursor.conversations.try_emplace(key, XChatConversationCursor{0, nowMsec, {}})
          .first->second.lastSequence;
  last = std::max(last, sequence);
}

std::int64_t newConversationsFromMsec(const XChatCursor& cursor) {
  return std::max(cursor.firstStartMsec, cursor.forgottenMsec);
}

std::vector<std::string> noteListing(XChatCursor& cursor, const std::set<std::string>& listed,
                                     std::string_view accountId, std::int64_t nowMsec) {
  std::map<std::string, XChatConversationCursor>& conversations = cursor.conversations;
  if (std::optional<std::string> account = idNumber(accountId)) {
    for (auto entry = conversations.begin(); entry != conversations.end();) {
      if (isPairOrGroup(entry->first)) {
        ++entry;
        continue;
      }
      std::string key = pairId(*account, entry->first);
      XChatConversationCursor moved = std::move(entry->second);
      entry = conversations.erase(entry);
      addEntry(cursor, key, std::move(moved));
    }
  }
  size_t newlyListed = 0;
  for (const std::string& key : listed) {
    auto entry = conversations.find(key);
    if (entry == conversations.end()) {
      ++newlyListed;
    } else {
      entry->second.listedMsec = nowMsec;
    }
  }
  std::vector<std::string> lines;
  for (auto entry = conversations.begin(); entry != conversations.end();) {
    keepWithinBounds(entry->second.forwarded, nowMsec);
    auto next = std::next(entry);
    if (nowMsec - entry->second.listedMsec >= kUnlistedMsec) {
      lines.push_back(forgottenLine(entry->first, "the conversation list has not shown it for " +
                                                      std::to_string(kUnlistedMsec / 86400000) +
                                                      " days"));
      forget(cursor, entry);
    }
    entry = next;
  }
  // Room for the listed conversations new to the cursor, which this poll may add.
  size_t most = kMostCursorConversations - std::min(newlyListed, kMostCursorConversations);
  while (conversations.size() > most) {
    auto longestUnlisted = std::min_element(
        conversations.begin(), conversations.end(),
        [](const auto& a, const auto& b) { return a.second.listedMsec < b.second.listedMsec; });
    lines.push_back(forgottenLine(longestUnlisted->first,
                                  "it keeps at most " + std::to_string(kMostCursorConversations) +
                                      " conversations, and this one is the longest unlisted"));
    forget(cursor, longestUnlisted);
  }
  return lines;
}
