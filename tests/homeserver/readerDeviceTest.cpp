// The reader device of the homeserver tests on its own, against the real
// homeserver: what one device encrypts another decrypts, with the sender's
// published keys, and a message whose key never came is a failure with its
// code and a room-key request to the user's other device. The relay's
// encrypted-room tests lean on exactly this.
#include <gtest/gtest.h>

#include "homeserverRelayFixture.h"

namespace {

class ReaderDevices : public HomeserverRelayTest {};

TEST_F(ReaderDevices, DecryptWhatIsSharedWithThemAndAskTheirOwnDevicesForTheRest) {
  roomId = admin->createRoom({.encrypted = true});
  MatrixAccount sending = server->registerUser("sender");
  MatrixAccount reading = server->registerUser("reader");
  MatrixReaderProcess& sender = startReader(sending, "SENDER");
  nlohmann::json before{{"body", "before the reader came " + randomLetters(8)},
                        {"msgtype", "m.text"}};
  sender.sendEncrypted(roomId, before);
  startReader(reading, "OTHER", /*joins=*/false);
  MatrixReaderProcess& reader = startReader(reading, "MAIN");
  reader.trustOwnDevice("OTHER");
  nlohmann::json after{{"body", "caf\xc3\xa9 \xe2\x98\x83 \"after\"\n"}, {"msgtype", "m.text"}};
  std::string afterId = sender.sendEncrypted(roomId, after);

  reader.sync();
  std::vector<ReaderEvent> events = messagesFrom(reader.messages(roomId), sending.userId);
  ASSERT_EQ(events.size(), 2u);
  for (const ReaderEvent& event : events) EXPECT_EQ(event.type, "m.room.encrypted");
  // The sender shared its session when the reader had joined: from the
  // second message on.
  ASSERT_TRUE(events[0].failure) << decryptionOf(events[0]);
  EXPECT_EQ(events[0].failure->code, "UnknownMessageIndex");
  EXPECT_NE(events[0].failure->description, "");
  EXPECT_NE(events[0].failure->description, "[object Object]");
  ASSERT_TRUE(events[1].decrypted) << decryptionOf(events[1]);
  EXPECT_EQ(events[1].eventId, afterId);
  EXPECT_EQ(events[1].decrypted->type, "m.room.message");
  EXPECT_EQ(events[1].decrypted->content, after);
  EXPECT_EQ(events[1].decrypted->senderDevice, "SENDER");
  EXPECT_EQ(events[1].decrypted->senderCurve25519, sender.identity().curve25519);
  EXPECT_EQ(reader.identityOf(sending.userId, "SENDER"), sender.identity());
  EXPECT_EQ(reader.identityOf(sending.userId, "NOSUCHDEVICE"), std::nullopt);
  // The missing key was asked of the user's other, verified device, once.
  EXPECT_EQ(reader.roomKeyRequestsSent(), 1);
}

}  // namespace
