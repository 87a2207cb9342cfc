// Entry and start-up sequence: the banner, then the Matrix, Twitter and
// listening stages in order under their headings. Stages report nothing back;
// each prints or logs its own failures. docs/console.md shows a whole run.
// The Twitter settings choose the intake: the v1.1 user stream, or polling the
// API v2 direct-message events (docs/dm-events.md), or polling X Chat's
// encrypted conversations (docs/x-chat.md), whose key file and helper are
// checked before the Matrix login.
#include <csignal>

#include "color.h"
#include "matrix.h"
#include "platform/console.h"
#include "twitterConfigClient.h"
#include "twitterDmEvents.h"
#include "twitterStreamDM.h"
#include "twitterUserOperations.h"
#include "twitterXChat.h"

int main() {
  // Console write failures are ignored; a closed pipe must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);

  Color::Green("wrenrelay");
  Color::Yellow("version: " WRENRELAY_VERSION);
  Color::Green("bridge wrenrelay");
  writeLine("configuring");
  Color::Purple("------matrix------");
  readMatrixConfig();
  // A relay that cannot read X Chat must not log in to Matrix first.
  std::optional<XChatStart> xChat;
  std::optional<TwitterConfig> quietConfig = quietTwitterConfig();
  if (quietConfig && quietConfig->Intake == TwitterIntake::kXChat) {
    xChat = prepareXChatOrExit(twitterClientFor(*quietConfig));
  }
  // An intake with a cursor keeps its Matrix session across restarts.
  if (intakeHasCursor(intakeInSettingsFile())) {
    resumeMatrixSession();
  } else {
    loginMatrix();
  }
  writeOut("matrix token: ");
  // A fixed mask: not even the token's length shows.
  Color::Cyan(matrixToken.AccessToken.empty() ? "" : "********");
  writeLine("");
  Color::Purple("------twitter------");
  TwitterClient client = readTwitterConfigTokensAndConnect();
  if (xChat && twitterConfig.Intake == TwitterIntake::kXChat) {
    printTwitterUserData(xChat->account.user);
    writeLine("");
    Color::Purple("------starting to listen------");
    listenForXChat(client, *xChat);
    return 0;
  }
  if (twitterConfig.Intake == TwitterIntake::kDmEvents) {
    OwnAccount account = getOwnAccount(client, twitterConfig.ScreenName);
    printTwitterUserData(account.user);
    writeLine("");
    Color::Purple("------starting to listen------");
    listenForDmEvents(client, account);
    return 0;
  }
  printTwitterUserData(getUserData(client));
  writeLine("");
  Color::Purple("------starting to listen------");
  stream(client);
  return 0;
}
