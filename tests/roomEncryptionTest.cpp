/*
 * Covers the encryption side of a Matrix room in two layers. Most tests feed literal JSON to the
 * parsers for sync answers, the stored state and the helper's answers, and check that incomplete
 * input is refused rather than half read. The last one runs the real helper script as a process,
 * which has to be started and opened before it can give requests or save. The saved store is then
 * handed to further helpers to see which of them may use it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "matrixCryptoHelper.h"
#include "matrixCryptoState.h"
#include "roomEncryption.h"

namespace {

using Json = nlohmann::json;

// The path is joined from two adjacent literals at compile time, so WRENRELAY_SOURCE_DIR must
// expand to a quoted string.
const std::string kHelperScript = WRENRELAY_SOURCE_DIR "/matrix-crypto-helper/helper.mjs";

TEST(SyncAnswer, TakesTheDevicesPartsAndTheRoomsChanges) {
  std::optional<SyncAnswer> answer = parseSyncAnswer(R"({
    "next_batch": "s9_1",
    "to_device": {"events": [{"type": "m.room_key_request", "sender": "@r:hs", "content": {}}]},
    "device_lists": {"changed": ["@r:hs", 7], "left": ["@gone:hs"]},
    "device_one_time_keys_count": {"signed_curve25519": 49},
    "rooms": {"join": {
      "!other:hs": {"timeline": {"events": [{"type": "m.room.encryption"}]}},
      "!room:hs": {"timeline": {"events": [
        {"type": "m.room.member", "state_key": "@r:hs"},
        {"type": "m.room.history_visibility", "content": {"history_visibility": "joined"}}]}}}}
  })",
                                                     "!room:hs");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->nextBatch, "s9_1");
  EXPECT_EQ(Json::parse(answer->crypto.toDeviceEvents).size(), 1u);
  // The 7 in the changed list is no user id and is dropped without spoiling the rest of the
  // answer.
  EXPECT_EQ(answer->crypto.changed, std::vector<std::string>{"@r:hs"});
  EXPECT_EQ(answer->crypto.left, std::vector<std::string>{"@gone:hs"});
  EXPECT_EQ(Json::parse(answer->crypto.oneTimeKeyCounts)["signed_curve25519"], 49);
  EXPECT_TRUE(answer->namesKeyCounts);
  // A server that does not name its fallback keys is not told that none is left.
  EXPECT_FALSE(answer->crypto.unusedFallbackKeyTypes);
  // Null says that the server did not tell, whereas an empty list would say that no unused
  // fallback key is left.
  EXPECT_TRUE(Json::parse(cryptoSyncLine(answer->crypto))["fallback_types"].is_null());
  // Another room's encryption is not this room's.
  EXPECT_FALSE(answer->encryptionTurnedOn);
  EXPECT_TRUE(answer->membersChanged);
  EXPECT_EQ(answer->historyVisibility, "joined");
}

TEST(SyncAnswer, FollowsEncryptionAndGapsAndRefusesWhatIsNoAnswer) {
  std::optional<SyncAnswer> turned = parseSyncAnswer(
      R"({"next_batch":"s2","rooms":{"join":{"!room:hs":{"state":{"events":[{"type":"m.room.encryption"}]},
          "timeline":{"limited":true,"events":[]}}}}})",
      "!room:hs");
  ASSERT_TRUE(turned);
  // Here the encryption event is among the state events and not in the timeline, so both places
  // have to be searched.
  EXPECT_TRUE(turned->encryptionTurnedOn);
  // There is no member event in this answer. The timeline is limited, though, so events were left
  // out and a member change may be among them; the members must count as changed.
  EXPECT_TRUE(turned->membersChanged);
  EXPECT_FALSE(turned->namesKeyCounts);
  // Without a non-empty next_batch there is no position to continue from, so such a body is
  // refused whole, as are an array and cut-off JSON.
  for (const char* body :
       {"", "[]", R"({"next_batch":""})", R"({"rooms":{}})", "{\"next_batch\":"}) {
    EXPECT_FALSE(parseSyncAnswer(body, "!room:hs")) << body;
  }
}

TEST(SyncFilter, AsksForTheRoomsEncryptionMembersAndNothingElse) {
  Json filter = Json::parse(syncFilter("!room:hs"));
  EXPECT_EQ(filter["room"]["rooms"], Json::array({"!room:hs"}));
  // In a sync filter an empty types list lets nothing through, while a missing one lets everything
  // through, so the empty arrays have to be there.
  EXPECT_EQ(filter["presence"]["types"], Json::array());
  EXPECT_EQ(filter["room"]["ephemeral"]["types"], Json::array());
  EXPECT_EQ(filter["room"]["timeline"]["types"],
            Json({"m.room.encryption", "m.room.history_visibility", "m.room.member"}));
}

TEST(CryptoStateFile, RoundTripsAndRefusesWhatIsNotWhole) {
  MatrixCryptoState state{"@bot:hs", "WREN", "curve", "ed", "", "c3RvcmU="};
  std::optional<MatrixCryptoState> read = cryptoStateIn(cryptoStateText(state));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->userId, "@bot:hs");
  EXPECT_EQ(read->store, "c3RvcmU=");
  // An empty since is a valid state and survives the round trip. The loop below shows that a
  // missing since is not accepted.
  EXPECT_EQ(read->since, "");
  Json whole = Json::parse(cryptoStateText(state));
  for (const char* member : {"user_id", "device_id", "curve25519", "ed25519", "since", "store"}) {
    // Copies the whole state again each time, so exactly one member is missing per round.
    Json damaged = whole;
    damaged.erase(member);
    EXPECT_FALSE(cryptoStateIn(damaged.dump())) << member;
  }
  EXPECT_FALSE(cryptoStateIn(cryptoStateText(state).substr(0, 40)));
}

TEST(CryptoHelperAnswers, ReadOnlyWhatTheProtocolSays) {
  std::optional<CryptoRequests> requests = parseCryptoRequests(
      R"({"ok":true,"requests":[{"id":"1","type":"keys_upload","body":"{}"},
          {"id":"2","type":"to_device","body":"{}","event_type":"m.room.encrypted","txn_id":"t"}]})");
  ASSERT_TRUE(requests);
  ASSERT_EQ(requests->requests.size(), 2u);
  EXPECT_EQ(requests->requests[1].eventType, "m.room.encrypted");
  // A to-device request without its path's parts cannot be sent.
  EXPECT_FALSE(parseCryptoRequests(R"({"ok":true,"requests":[{"id":"2","type":"to_device"}]})"));
  EXPECT_FALSE(parseCryptoRequests(R"({"ok":false})"));
  std::optional<CryptoOpened> refused =
      parseCryptoOpened(R"({"ok":false,"code":"store_unreadable","error":"cannot be read"})");
  // A refusal in the protocol's form is a parsed answer that carries a code. No value at all means
  // that the answer could not be understood, as for the ok without an identity below.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, kStoreUnreadable);
  EXPECT_FALSE(parseCryptoOpened(R"({"ok":true})"));
}

// The real helper and its package: a device's identity survives its store,
// and a store is refused for another device or when damaged.
TEST(CryptoHelperProcess, KeepsTheDeviceInItsStoreAndRefusesAnotherDevicesOrADamagedOne) {
  MatrixCryptoHelper first;
  ASSERT_EQ(first.start(kHelperScript), std::nullopt);
  // Without a store the helper makes a new device, whose keys then wait to be uploaded; that is
  // why the first outgoing request is keys_upload.
  CryptoOpened made = first.open("@bot:hs", "WREN", std::nullopt);
  ASSERT_EQ(made.failure, "");
  CryptoRequests upload = first.outgoing();
  ASSERT_EQ(upload.failure, "");
  ASSERT_FALSE(upload.requests.empty());
  EXPECT_EQ(upload.requests[0].type, "keys_upload");
  CryptoSaved saved = first.save();
  ASSERT_EQ(saved.failure, "");
  ASSERT_TRUE(saved.store);
  // The save before this already handed out the store and nothing has changed since, so no store
  // comes back and the caller has nothing to write.
  EXPECT_FALSE(first.save().store) << "an unchanged store is saved again";
  first.stop();

  MatrixCryptoHelper again;
  ASSERT_EQ(again.start(kHelperScript), std::nullopt);
  CryptoOpened reopened = again.open("@bot:hs", "WREN", saved.store);
  ASSERT_EQ(reopened.failure, "");
  EXPECT_EQ(reopened.identity.curve25519, made.identity.curve25519);
  EXPECT_EQ(reopened.identity.ed25519, made.identity.ed25519);

  MatrixCryptoHelper other;
  ASSERT_EQ(other.start(kHelperScript), std::nullopt);
  // The store is intact and the user is the same; the device id alone leads to the refusal.
  EXPECT_EQ(other.open("@bot:hs", "OTHER", saved.store).code, kStoreOtherDevice);
  MatrixCryptoHelper damaged;
  ASSERT_EQ(damaged.start(kHelperScript), std::nullopt);
  // User and device are right here, so the four characters put in front are the only cause, and
  // the code must differ from that of a foreign store.
  EXPECT_EQ(damaged.open("@bot:hs", "WREN", "AAAA" + *saved.store).code, kStoreUnreadable);
}

}  // namespace
