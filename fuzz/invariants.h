// What the fuzz targets hold the text-field decoder, the JSON repair pass, the
// stream's record framer and classifier, the console cleaner, the request
// body's escaping, the reading of homeserver answers and the session file,
// the dm_events page reader and the cursor file, and the X Chat decoders to,
// shared with the test that replays saved inputs. Each check returns the first
// broken rule, or "" when all hold. Pure functions; safe from any thread.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "matrix.h"
#include "matrixCryptoHelper.h"
#include "matrixCryptoState.h"
#include "mediaNames.h"
#include "platform/base64.h"
#include "platform/console.h"
#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "platform/secretMask.h"
#include "platform/textFields.h"
#include "platform/utf8.h"
#include "roomEncryption.h"
#include "twitterDmEvents.h"
#include "twitter_api/dmEvents.h"
#include "twitter_api/recordFramer.h"
#include "twitter_api/streamMessage.h"
#include "twitter_api/xChatApi.h"
#include "twitter_api/xChatHelper.h"
#include "xChatCursor.h"
#include "xChatKept.h"

namespace fuzzing {

inline bool isValidUtf8(const std::string& text) {
  try {
    // Dumping with the strict handler rejects any ill-formed UTF-8.
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// `bytes` as a JSON string literal that is well-formed except for what the
// repair pass mends: bytes from 0x80 up stay raw, and "\uXXXX" escapes stay
// as they are, lone surrogates included.
inline std::string literalKeepingBadText(std::string_view bytes) {
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string literal = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    bool unicodeEscape = c == '\\' && i + 5 < bytes.size() && bytes[i + 1] == 'u' &&
                         isHex(bytes[i + 2]) && isHex(bytes[i + 3]) && isHex(bytes[i + 4]) &&
                         isHex(bytes[i + 5]);
    if (unicodeEscape) {
      literal.append(bytes.substr(i, 6));
      i += 5;
    } else if (c == '"' || c == '\\') {
      literal += '\\';
      literal += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      literal += "\\u00" + lowerHex(std::string_view(&c, 1));
    } else {
      literal += c;
    }
  }
  return literal + "\"";
}

// Each field starts at a value no decoding can produce, so an untouched field
// shows.
struct SettingsFields {
  static constexpr const char* kUnset = "\xff unset";
  std::string roomId = kUnset, user = kUnset, password = kUnset, server = kUnset;
  std::string screenName = kUnset, consumerKey = kUnset, consumerSecret = kUnset,
              accessToken = kUnset, accessTokenSecret = kUnset, apiEndpoint = kUnset,
              streamEndpoint = kUnset;

  bool operator==(const SettingsFields&) const = default;
};

// Decodes with the field tables of matrixConfig.json and twitterConfig.json,
// either from the text or from an already parsed value.
template <typename Source, typename Decode>
SettingsFields decodeSettings(const Source& source, Decode decode) {
  SettingsFields f;
  decode(source, {{"room_id", &f.roomId},
                  {"user", &f.user},
                  {"password", &f.password},
                  {"server", &f.server}});
  decode(source, {{"screenName", &f.screenName},
                  {"consumer_key", &f.consumerKey},
                  {"consumer_secret", &f.consumerSecret},
                  {"access_token", &f.accessToken},
                  {"access_token_secret", &f.accessTokenSecret},
                  {"api_endpoint", &f.apiEndpoint},
                  {"stream_endpoint", &f.streamEndpoint}});
  return f;
}

inline std::string textFieldsFault(std::string_view input) {
  SettingsFields fromText = decodeSettings(input, decodeTextFields);

  size_t topLevelKeys = 0;
  auto countTopLevelKeys = [&](int depth, nlohmann::ordered_json::parse_event_t event,
                               nlohmann::ordered_json&) {
    if (depth == 1 && event == nlohmann::ordered_json::parse_event_t::key) ++topLevelKeys;
    return true;
  };
  auto parsed = nlohmann::ordered_json::parse(input, countTopLevelKeys, false);
  // The parser takes a NUL byte for the end of the text; the relay refuses
  // such content whole, as no JSON text holds a NUL.
  if (input.find('\0') != std::string_view::npos) {
    parsed = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  }
  if (!parsed.is_object()) {
    if (fromText != SettingsFields{}) return "content that is no JSON object set fields";
  } else if (parsed.size() == topLevelKeys &&
             fromText != decodeSettings(parsed, decodeParsedTextFields)) {
    // Only without repeated keys: the parser keeps one of them, where the text
    // decoder applies each in turn.
    return "decoding the text and decoding the parsed value set different fields";
  }
  std::optional<std::string> problem = jsonObjectProblem(input);
  if (problem.has_value() == parsed.is_object()) {
    return "jsonObjectProblem and the parser disagree on whether this is an object";
  }
  if (problem && problem->find("last read") != std::string::npos) {
    return "jsonObjectProblem quoted the content";
  }

  std::string repaired = repairJsonText(input);
  if (!isValidUtf8(repaired)) return "repairJsonText left ill-formed UTF-8 in its output";
  auto repairedValue = parseRepairingJson(input);
  if (!parsed.is_discarded()) {
    if (repairJsonText(input) != input) {
      return "repairJsonText changed well-formed JSON text";
    }
    if (repairedValue != parsed) return "parseRepairingJson read well-formed JSON differently";
  }

  // A request body decodes back to its texts, each invalid UTF-8 sequence
  // aside, and keeps its layout: a line for each member between the braces.
  std::string body = requestBody({{"user", input}, {"password", input}});
  SettingsFields sent;
  decodeTextFields(body, {{"user", &sent.user}, {"password", &sent.password}});
  if (sent.user == SettingsFields::kUnset || sent.password == SettingsFields::kUnset) {
    return "a request body did not decode";
  }
  if (isValidUtf8(std::string(input)) && (sent.user != input || sent.password != input)) {
    return "a request body decoded to other text";
  }
  if (body.rfind("{\n\t\t", 0) != 0 || !body.ends_with("\n\t}") ||
      std::count(body.begin(), body.end(), '\n') != 3) {
    return "a request body lost its layout";
  }

  std::string literal = literalKeepingBadText(input);
  std::string mendable = "[" + literal + ",{" + literal + ":" + literal + "}]";
  if (!nlohmann::json::accept(repairJsonText(mendable))) {
    return "repairJsonText left JSON that was bad only in its text unparsable";
  }
  if (parseRepairingJson(mendable).is_discarded()) {
    return "parseRepairingJson refused JSON that was bad only in its text";
  }
  return "";
}

struct Framing {
  std::vector<std::string> records;
  bool tooLong = false;
};

inline Framing frameChunks(const std::vector<std::string_view>& chunks) {
  Framing framing;
  RecordFramer framer;
  RecordSink collect = [&](std::string_view record) {
    framing.records.emplace_back(record);
    return true;
  };
  for (std::string_view chunk : chunks) {
    FrameResult result = framer.feed(chunk, collect);
    if (result == FrameResult::kRecordTooLong) {
      framing.tooLong = true;
      return framing;
    }
  }
  framing.tooLong = framer.finish(collect) == FrameResult::kRecordTooLong;
  return framing;
}

// A stream body and the sizes of the chunks it arrives in, taken from a fuzz
// input. The input opens with a flags byte: its low three bits count the chunk
// sizes that follow, two bytes each, little-endian; when bit 3 is set, five
// more bytes follow: a repeat count (two bytes), an offset (two bytes) and a
// length (one byte) of a stretch of the body written that many times over, so
// that a small input can make a record as long as the limit. The rest of the
// input is the body. The sizes cut the body in turn; a size of zero feeds an
// empty chunk.
struct ChunkedBody {
  std::string body;
  std::vector<std::string_view> chunks;
};

inline ChunkedBody chunkedBodyOf(std::string_view input) {
  auto byte = [&](size_t i) { return static_cast<std::uint8_t>(input[i]); };
  auto twoBytes = [&](size_t i) { return size_t{byte(i)} | size_t{byte(i + 1)} << 8; };
  std::uint8_t flags = input.empty() ? 0 : byte(0);
  size_t at = 1;
  std::vector<size_t> sizes;
  for (; sizes.size() < (flags & 7u) && at + 1 < input.size(); at += 2) {
    sizes.push_back(twoBytes(at));
  }
  size_t repeats = 1, stretchAt = 0, stretchLength = 0;
  if ((flags & 8u) != 0 && at + 4 < input.size()) {
    repeats = twoBytes(at);
    stretchAt = twoBytes(at + 2);
    stretchLength = byte(at + 4);
    at += 5;
  }
  std::string_view rest = at < input.size() ? input.substr(at) : std::string_view{};

  ChunkedBody chunked;
  stretchAt = std::min(stretchAt, rest.size());
  std::string_view stretch = rest.substr(stretchAt, stretchLength);
  // Enough to pass the limit by one stretch; more only slows the run down.
  repeats = std::min(repeats,
                     stretch.empty() ? 1 : RecordFramer::kMaxRecordWithCrLf / stretch.size() + 1);
  chunked.body.append(rest.substr(0, stretchAt));
  for (size_t i = 0; i < repeats; ++i) chunked.body.append(stretch);
  chunked.body.append(rest.substr(stretchAt + stretch.size()));

  std::string_view body = chunked.body;
  if (sizes.empty()) {
    chunked.chunks.push_back(body);
    return chunked;
  }
  size_t emptyRun = 0;
  for (size_t next = 0; !body.empty(); ++next) {
    size_t size = sizes[next % sizes.size()];
    // When every size is zero the rest goes in one chunk.
    if (size == 0 && ++emptyRun > sizes.size()) size = body.size();
    if (size != 0) emptyRun = 0;
    chunked.chunks.push_back(body.substr(0, size));
    body.remove_prefix(chunked.chunks.back().size());
  }
  return chunked;
}

// What the stream's classifier must give, found the plain way: the record
// parsed whole into a tree (its text repaired first when the parser refuses
// it), its kinds looked up in the tree, a direct message's texts decoded from
// it. `textsComparable` is false when some object of the record repeats a
// key: the tree keeps one value of it, where the classifier reads each in turn.
inline StreamMessage referenceClassification(std::string_view record, bool* textsComparable) {
  using Json = nlohmann::ordered_json;
  *textsComparable = true;
  auto notJson = [&] {
    return failureMessage("record is not JSON (" + std::to_string(record.size()) + " bytes)");
  };
  if (record.find('\0') != std::string_view::npos) return notJson();
  std::string text = Json::accept(record) ? std::string(record) : repairJsonText(record);
  std::vector<size_t> keysSeen;
  auto countKeys = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) keysSeen.push_back(0);
    if (event == Json::parse_event_t::key) ++keysSeen.back();
    if (event == Json::parse_event_t::object_end) {
      if (parsed.size() != keysSeen.back()) *textsComparable = false;
      keysSeen.pop_back();
    }
    return true;
  };
  Json value = Json::parse(text, countKeys, false);
  if (value.is_discarded()) return notJson();
  if (!value.is_object()) {
    return failureMessage(std::string("record is not a JSON object: ") + value.type_name());
  }
  StreamMessage message;
  for (const auto& [member, kind] : kKindRules) {
    auto found = value.find(member);
    if (found == value.end()) continue;
    message.kind = kind;
    if (kind != StreamKind::kDirectMessage) return message;
    if (!found->is_object()) {
      return failureMessage(std::string("direct_message is not an object: ") + found->type_name());
    }
    DirectMessage& dm = message.directMessage;
    decodeParsedTextFields(*found, {{"sender_screen_name", &dm.senderScreenName},
                                    {"text", &dm.text},
                                    {"created_at", &dm.createdAt}});
    return message;
  }
  return message;
}

// What is wrong with `message` as the classification of `record`.
inline std::string classificationFault(std::string_view record, const StreamMessage& message) {
  if ((message.kind == StreamKind::kFailure) == message.failure.empty()) {
    return "a failure without its description, or a description without a failure";
  }
  const DirectMessage& dm = message.directMessage;
  bool hasTexts = !dm.senderScreenName.empty() || !dm.text.empty() || !dm.createdAt.empty();
  if (message.kind != StreamKind::kDirectMessage && hasTexts) {
    return "a message that is no direct message carries texts";
  }
  if (!isValidUtf8(dm.senderScreenName) || !isValidUtf8(dm.text) || !isValidUtf8(dm.createdAt)) {
    return "a direct message's texts hold ill-formed UTF-8";
  }

  bool textsComparable = true;
  StreamMessage expected = referenceClassification(record, &textsComparable);
  if (message.kind != expected.kind) return "the classifier and the reference parse differ in kind";
  if (message.failure != expected.failure) {
    return "the classifier and the reference parse describe a failure differently";
  }
  const DirectMessage& want = expected.directMessage;
  if (textsComparable && (dm.senderScreenName != want.senderScreenName || dm.text != want.text ||
                          dm.createdAt != want.createdAt)) {
    return "the classifier and the reference parse read a direct message differently";
  }
  return "";
}

inline std::string classificationFault(std::string_view record) {
  return classificationFault(record, classifyRecord(record));
}

// The console cleaner one character at a time, without its fast path over
// printable ASCII.
inline std::string consoleSafeByCharacter(std::string_view text) {
  std::string safe;
  while (!text.empty()) {
    size_t length = std::max<size_t>(utf8SequenceLength(text), 1);
    auto lead = static_cast<unsigned char>(text[0]);
    bool control = false;
    if (length == 1) {
      control = (lead < 0x20 && lead != '\n' && lead != '\t') || (lead >= 0x7F && lead <= 0x9F);
    } else if (length == 2) {
      control = lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0;
    }
    safe.append(control ? kReplacement : text.substr(0, length));
    text.remove_prefix(length);
  }
  return safe;
}

// A request body of one member as the JSON library alone writes it, without
// the fast path for text that needs no escape.
inline std::string requestBodyByLibrary(std::string_view key, std::string_view value) {
  auto literal = [](std::string_view text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  return "{\n\t\t" + literal(key) + ":" + literal(value) + "\n\t}";
}

inline std::string streamRecordsFault(std::string_view input) {
  ChunkedBody stream = chunkedBodyOf(input);
  Framing chunked = frameChunks(stream.chunks);
  for (const std::string& record : chunked.records) {
    if (record.empty()) return "an empty record was handed over";
    if (record.find("\r\n") != std::string::npos) return "a record holds a CR LF";
    if (record.size() > RecordFramer::kMaxRecordWithCrLf - 2) return "a record passed the limit";
  }

  Framing whole = frameChunks({stream.body});
  // Where a record passes the limit is a matter of the bytes, not of how they
  // arrived, so both ways end alike and hand over the same records first.
  if (chunked.tooLong != whole.tooLong) {
    return "only one of chunked feeding and feeding the body at once hit the limit";
  }
  if (chunked.records != whole.records) {
    return "chunked feeding gave other records than feeding the body at once";
  }

  // One message reused along the stream, as its hand-over does.
  StreamMessage reused;
  for (const std::string& record : chunked.records) {
    StreamMessage fresh = classifyRecord(record);
    std::string fault = classificationFault(record, fresh);
    if (!fault.empty()) return fault;
    classifyRecordInto(record, reused);
    const DirectMessage& was = reused.directMessage;
    const DirectMessage& is = fresh.directMessage;
    if (reused.kind != fresh.kind || reused.failure != fresh.failure ||
        was.senderScreenName != is.senderScreenName || was.text != is.text ||
        was.createdAt != is.createdAt) {
      return "a reused message kept something of the record before";
    }
    // Records are the outside text the console echoes most.
    if (consoleSafe(record) != consoleSafeByCharacter(record)) {
      return "the console cleaner's fast path changed what it echoes";
    }
    // A direct message's texts are what request bodies carry.
    for (const std::string* text : {&is.senderScreenName, &is.text, &is.createdAt}) {
      if (requestBody({{"body", *text}}) != requestBodyByLibrary("body", *text)) {
        return "the request body's fast path changed what it sends";
      }
    }
  }
  // The body read as one record reaches bytes framing never hands over.
  if (stream.body.size() <= RecordFramer::kMaxRecordWithCrLf) {
    return classificationFault(stream.body);
  }
  return "";
}

// A dm_events answer body: the page reader keeps only what it can place,
// in valid UTF-8, and refuses only what is no JSON object even after the
// repair; the same bytes as a cursor file read back the same after a write.
inline std::string dmEventsPageFault(std::string_view input) {
  std::optional<DmEventsPage> page = parseDmEventsPage(input);
  bool isObject =
      !holdsNulByte(input) && parseRepairingJson(input, RawControls::kReplaced).is_object();
  if (page.has_value() != isObject)
    return "a page was read from what is no JSON object, or not from one";
  if (page) {
    for (const DmEvent& event : page->events) {
      if (decimalUint64(event.id) != event.number) return "an event's number is not its ID";
      for (const std::string* text : {&event.text, &event.eventType, &event.senderId,
                                      &event.senderUsername, &event.createdAt}) {
        if (!isValidUtf8(*text)) return "an event's texts hold ill-formed UTF-8";
      }
      if (event.isMessage && !event.eventType.empty() && event.eventType != "MessageCreate") {
        return "an event of another type counts as a message";
      }
    }
    if (!isValidUtf8(page->nextToken)) return "the next token holds ill-formed UTF-8";
  }
  if (std::optional<DmEventsCursor> cursor = cursorInFile(input)) {
    if (cursorInFile(cursorFileText(*cursor)) != cursor) {
      return "a cursor read from a file does not read back the same after writing it";
    }
  }
  return "";
}

// The input's first line is a Retry-After value (and a secret to mask), the
// rest an answer body (and a session file).
inline std::string matrixAnswersFault(std::string_view input) {
  size_t lineEnd = input.find('\n');
  std::string_view header = input.substr(0, lineEnd);
  std::string_view body = lineEnd == std::string_view::npos ? "" : input.substr(lineEnd + 1);
  HttpResponse response;
  response.status = 429;
  response.body = std::string(body);
  response.headers = {{"retry-after", std::string(header)}};
  using std::chrono::milliseconds;
  std::optional<milliseconds> wait = askedWait(response, milliseconds(30000), 1792567680);
  if (wait && (*wait < milliseconds(0) || *wait > milliseconds(30000))) {
    return "a Retry-After wait outside 0 to 30 s";
  }
  for (long status : {404L, 405L}) {
    response.status = status;
    (void)isUnknownEndpoint(response);
  }
  if (std::optional<SavedSession> session = sessionInFile(body)) {
    bool validText = isValidUtf8(session->server) && isValidUtf8(session->user) &&
                     isValidUtf8(session->deviceId) && isValidUtf8(session->accessToken);
    std::optional<SavedSession> again = sessionInFile(sessionFileText(*session));
    if (!again) return "a saved session's own file text is not read back";
    if (validText &&
        (again->server != session->server || again->user != session->user ||
         again->deviceId != session->deviceId || again->accessToken != session->accessToken)) {
      return "a saved session changes on its way through the file";
    }
  }
  // The room's /sync answers, the crypto state file and the crypto helper's
  // answers: what they give is what they say.
  if (std::optional<SyncAnswer> sync = parseSyncAnswer(body, "!room:server")) {
    if (sync->nextBatch.empty()) return "a /sync answer without its next_batch";
    if (!parseJsonText(sync->crypto.toDeviceEvents).is_array() ||
        !parseJsonText(sync->crypto.oneTimeKeyCounts).is_object()) {
      return "a /sync answer's to-device events or key counts that are not JSON of their kind";
    }
    if (!parseJsonText(cryptoSyncLine(sync->crypto)).is_object()) {
      return "a /sync answer that makes no helper request";
    }
  }
  if (std::optional<MatrixCryptoState> state = cryptoStateIn(body)) {
    std::optional<MatrixCryptoState> again = cryptoStateIn(cryptoStateText(*state));
    if (!again) return "a crypto state's own file text is not read back";
    if (isValidUtf8(std::string(body)) &&
        (again->store != state->store || again->since != state->since ||
         again->deviceId != state->deviceId)) {
      return "a crypto state changes on its way through the file";
    }
  }
  if (std::optional<CryptoRequests> requests = parseCryptoRequests(body)) {
    for (const CryptoRequest& request : requests->requests) {
      if (request.id.empty() || request.type.empty()) return "a crypto request without id or type";
    }
  }
  if (std::optional<CryptoOpened> opened = parseCryptoOpened(body)) {
    if (opened->failure.empty() && opened->identity.curve25519.empty()) {
      return "an opened device without its identity key";
    }
  }
  if (std::optional<std::uint64_t> limit = parseMediaConfig(body); limit == 0u) {
    return "an upload limit of 0";
  }
  if (std::optional<std::string> uri = parseUploadAnswer(body)) {
    if (!uri->starts_with("mxc://") || std::any_of(uri->begin(), uri->end(), [](unsigned char c) {
          return c <= ' ' || c >= 0x7f;
        }))
      return "a content URI that is not a plain mxc:// address";
  }
  // The sender's names: what is left is one plain name and one plain type.
  std::string filename = cleanedFilename(header, "file");
  if (filename.empty() || filename.size() > kLongestFilename ||
      filename.find_first_of("/\\") != std::string::npos || !isValidUtf8(filename) ||
      std::any_of(filename.begin(), filename.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
      filename.starts_with(".")) {
    return "a cleaned filename that is a path, too long, or holds controls";
  }
  std::string type = contentTypeToSend(body.substr(0, 200), header);
  if (type.empty() || type.find('/') == std::string::npos ||
      std::any_of(type.begin(), type.end(),
                  [](unsigned char c) { return c <= ' ' || c >= 0x7f || c == ';'; })) {
    return "a content type that could break its header";
  }
  // A secret without "*" cannot be formed again from the mask and the rest.
  if (!header.empty() && header.find('*') == std::string_view::npos &&
      withSecretsMasked(body, {header}).find(header) != std::string::npos) {
    return "a secret left standing after masking";
  }
  return "";
}

// The X Chat page decoders on `input` as each of the three answers: every
// event kept has a sequence ID that is its number, every key event and
// public key is there, every newest event ID is digits or empty; and the
// readers of xChatKept.json and xChatCursor.json: what they yield writes
// the same again, the cursor within its read limit and its bounds.
inline std::string xChatPagesFault(std::string_view input) {
  if (std::optional<XChatEventsPage> page = parseEventsPage(input)) {
    for (const XChatEvent& event : page->events) {
      if (decimalUint64(event.id) != event.sequence) return "an event's sequence is not its ID";
    }
    for (const std::string& keyEvent : page->keyEvents) {
      if (keyEvent.empty()) return "an empty key event was kept";
    }
  }
  if (std::optional<XChatConversationsPage> page = parseConversationsPage(input)) {
    for (const XChatConversation& conversation : page->conversations) {
      if (conversation.id.empty()) return "a conversation without an ID was kept";
      for (char c : conversation.newestEventId) {
        if (c < '0' || c > '9') return "a newest event ID that is not digits was kept";
      }
    }
  }
  (void)parseUsername(input);
  // xChatKept.json is read back from disk: what it yields writes the same again.
  if (std::optional<std::vector<KeptEvent>> kept = keptInFile(input)) {
    std::optional<std::vector<KeptEvent>> again = keptInFile(keptFileText(*kept));
    if (!again || keptFileText(*again) != keptFileText(*kept)) {
      return "the kept events do not read back as written";
    }
  }
  constexpr std::int64_t kNow = 1797880000000;
  if (std::optional<XChatCursor> cursor = xChatCursorInFile(input, kNow)) {
    std::string text = xChatCursorText(*cursor);
    if (text.size() > kLargestCursorFile) return "the cursor writes more than its reader takes";
    std::optional<XChatCursor> again = xChatCursorInFile(text, kNow);
    if (!again || xChatCursorText(*again) != text)
      return "the cursor does not read back as written";
    for (const auto& [key, entry] : cursor->conversations) {
      if (cursorConversationId(key) != key) return "a cursor entry is not in its one form";
      if (entry.forwarded.size() > kMostRememberedMessages) return "too many remembered IDs";
    }
    // What the listing leaves keeps the bound too.
    (void)noteListing(*cursor, {"1-2"}, "1", kNow);
    if (cursor->conversations.size() > kMostCursorConversations) {
      return "the listing left more conversations than the cursor keeps";
    }
  }
  if (std::optional<std::vector<XChatPublicKey>> keys = parsePublicKeys(input, "1")) {
    for (const XChatPublicKey& key : *keys) {
      if (key.publicKey.empty() || key.publicKeyVersion.empty() || key.userId.empty()) {
        return "a public key without its key, version or user was kept";
      }
    }
    if (!keys->empty() && newestKey(*keys) == nullptr) return "no newest of several keys";
  }
  return "";
}

// The helper's answer decoders on `input` as one line: an "ok" decrypt
// answer has exactly the results asked for, no reason or code holds a line
// break, and only a ready helper of this protocol is taken.
inline std::string xChatHelperAnswerFault(std::string_view input) {
  auto oneLine = [](const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
  };
  if (std::optional<HelperReady> ready = parseReadyLine(input)) {
    if (!oneLine(ready->error) || !oneLine(ready->xdkVersion) || !oneLine(ready->code))
      return "a ready line breaks a log line";
    std::optional<std::string> problem = readyProblem(*ready);
    if (problem && !oneLine(*problem)) return "a ready line's problem breaks a log line";
    if (!problem && (!ready->ready || ready->protocol != kHelperProtocol))
      return "a helper not ready or of another protocol passes";
  }
  if (std::optional<HelperReply> reply = parseHelperReply(input)) {
    if (!oneLine(reply->error) || !oneLine(reply->code))
      return "a reply's reason breaks a log line";
  }
  if (std::optional<RecoveredKeys> recovered = parseRecoverReply(input)) {
    if (!recovered->reply.ok && !recovered->privateKeys.empty())
      return "a failed recovery carries keys";
  }
  for (size_t expected = 0; expected < 4; ++expected) {
    std::optional<DecryptReply> reply = parseDecryptReply(input, expected);
    if (!reply) continue;
    if (reply->reply.ok && reply->results.size() != expected) return "a result count differs";
    for (const DecryptedEvent& event : reply->results) {
      if (!oneLine(event.error)) return "a result's reason breaks a log line";
      if (!event.ok && !event.text.empty()) return "a failed result carries text";
      for (const XChatMedia& media : event.media) {
        if (media.kind.empty() || media.mediaHashKey.empty()) return "a file without kind or key";
        if (!media.plaintextSha256.empty() && media.plaintextSha256.size() != 64)
          return "a checksum that is no SHA-256";
      }
    }
  }
  if (std::optional<MediaOpened> opened = parseMediaOpenReply(input)) {
    if (!opened->reply.ok && opened->handle != 0) return "a refused open names a handle";
  }
  for (MediaStep step : {MediaStep::kPush, MediaStep::kFinish}) {
    if (std::optional<MediaPiece> piece = parseMediaPieceReply(input, step)) {
      if (!piece->reply.ok && !piece->bytes.empty()) return "a failed piece carries bytes";
      if (step == MediaStep::kFinish && piece->reply.ok && !piece->complete)
        return "an incomplete file passes";
    }
  }
  if (std::optional<MediaSniff> sniff = parseMediaSniffReply(input)) {
    if (!oneLine(sniff->mimetype)) return "a detected type breaks a log line";
  }
  return "";
}

}  // namespace fuzzing
