// The built relay in the dm_events intake against a real homeserver, in a
// room without end-to-end encryption: its login, its events exactly as the
// server stores them, and its session kept across a restart.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "consoleText.h"
#include "homeserverRelayFixture.h"
#include "matrix.h"
#include "xChatRelayFixture.h"

namespace {

class PlainRoom : public HomeserverRelayTest {};

TEST_F(PlainRoom, LogsInOnceAndStoresTodaysTextEventsAcrossARestart) {
  prepareRoom({});
  RelayProcess& first = startRelay(/*logsIn=*/true);
  ASSERT_TRUE(first.waitForStdout("Starting Stream...\n", kHomeserverBound)) << first.stderrText();
  struct Message {
    std::string sender;
    std::string text;
    std::string id{};
  };
  std::vector<Message> messages{{"alice", "hello \"relay\"\nfrom alice " + randomLetters(8)},
                                {"bob", "caf\xc3\xa9 \xe2\x98\x83 <b>&amp;</b>"},
                                {"carol", "while you were away"}};
  messages[0].id = forward(messages[0].sender, messages[0].text);
  messages[1].id = forward(messages[1].sender, messages[1].text);

  std::vector<RoomEvent> stored = messagesFrom(admin->roomEvents(roomId), relayAccount.userId);
  ASSERT_EQ(stored.size(), 2u);
  std::string echoes;
  for (size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(stored[i].type, "m.room.message");
    EXPECT_EQ(stored[i].content, forwardedContent(messages[i].sender, messages[i].text))
        << stored[i].content.dump();
    echoes += dmEventsForwardEcho(messages[i].id, stored[i].eventId, messages[i].text);
  }
  EXPECT_EQ(first.stdoutText(),
            bannerThroughMatrixHeading() + dmEventsStagesThroughStartingStream() + echoes);
  EXPECT_EQ(first.stderrText(), "");
  std::string session = fileOf(workingFile(kMatrixSessionFileName));
  std::string device = savedDeviceId();
  ASSERT_NE(device, "") << session;
  EXPECT_EQ(relayDevices(), std::vector<std::string>{device});

  first.signal(SIGTERM);
  ASSERT_TRUE(first.waitExit(kHomeserverBound));
  messages[2].id = api.addMessage(messages[2].sender, messages[2].text);
  // No login: the saved session goes on.
  RelayProcess& second = startRelay(/*logsIn=*/false);
  ASSERT_TRUE(waitForCursor(messages[2].id)) << second.stderrText();
  stored = messagesFrom(admin->roomEvents(roomId), relayAccount.userId);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[2].content, forwardedContent(messages[2].sender, messages[2].text));
  EXPECT_EQ(second.stdoutText(),
            bannerThroughMatrixHeading() + dmEventsStagesThroughStartingStream() +
                dmEventsForwardEcho(messages[2].id, stored[2].eventId, messages[2].text));
  EXPECT_EQ(second.stderrText(), "");
  EXPECT_EQ(fileOf(workingFile(kMatrixSessionFileName)), session);
  EXPECT_EQ(relayDevices(), std::vector<std::string>{device});

  // The server names a transaction ID only to the token that sent the event:
  // the saved token sees all three, so both runs sent with it.
  MatrixClient saved(*server, {relayAccount.userId, device, savedAccessToken()});
  std::vector<std::string> transactions;
  for (const RoomEvent& event : messagesFrom(saved.syncedTimeline(roomId), relayAccount.userId)) {
    transactions.push_back(event.transactionId);
  }
  EXPECT_EQ(transactions,
            (std::vector<std::string>{messages[0].id, messages[1].id, messages[2].id}));
}

}  // namespace
