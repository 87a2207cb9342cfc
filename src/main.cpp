// Entry and start-up sequence: the banner, then the Matrix, Twitter and
// listening stages in order under their headings. Stages report nothing back;
// each prints or logs its own failures. docs/console.md shows a whole run.
// The Twitter settings choose the intake: the v1.1 user stream, polling the
// API v2 direct-message events (docs/dm-events.md), or polling X Chat's
// encrypted conversations (docs/x-chat.md).
#include <csignal>
#include <cstdlib>
#include <optional>

#include "color.h"
#include "matrix.h"
#include "platform/console.h"
#include "platform/coreDumps.h"
#include "platform/logLine.h"
#include "platform/stateFile.h"
#include "roomEncryption.h"
#include "twitterConfigClient.h"
#include "twitterDmEvents.h"
#include "twitterStreamDM.h"
#include "twitterUserOperations.h"
#include "twitterXChat.h"
#include "xTokens.h"

namespace {

// What an intake other than the user stream checked before the first side
// effect, handed on to its listening stage.
struct PreparedIntake {
  TwitterIntake intake = TwitterIntake::kUserStream;
  std::optional<DmEventsStart> dmEvents;
  std::optional<XChatStart> xChat;
};

// Before the Matrix login, an intake other than the user stream checks what
// it can: its settings, its state files and the directory's lock. A problem
// ends the relay with status 1 before anything was sent. The user stream
// checks nothing here, so its console stays as it always was.
PreparedIntake prepareIntake(const SettingsFileRead& twitterSettings) {
  PreparedIntake prepared;
  if (!asksForAnotherIntake(twitterSettings.content)) return prepared;
  TwitterConfig settings;
  if (std::optional<std::string> problem =
          decodeIntakeSettings(twitterSettings.content, settings)) {
    exitWith(*problem);
  }
  prepared.intake = settings.Intake;
  switch (settings.Intake) {
    case TwitterIntake::kDmEvents:
      prepared.dmEvents = prepareDmEvents();
      checkXTokensFileOrExit(twitterSettings.content);
      break;
    case TwitterIntake::kXChat:
      prepared.xChat = prepareXChatOrExit(lockStateDirectoryOrExit(), twitterSettings.content);
      break;
    case TwitterIntake::kUserStream:
      break;
  }
  return prepared;
}

}  // namespace

int main() {
  // Console write failures are ignored; a closed pipe must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  // The Matrix password, the OAuth secrets and the X Chat keys pass through
  // this process.
  keepSecretsOutOfCoreDumps();

  Color::Green("wrenrelay");
  Color::Yellow("version: " WRENRELAY_VERSION);
  Color::Green("bridge wrenrelay");
  writeLine("configuring");
  Color::Purple("------matrix------");
  readMatrixConfig();
  // Read now, reported on under the Twitter heading.
  SettingsFileRead twitterSettings = loadSettingsFile(kTwitterConfigFileName);
  PreparedIntake prepared = prepareIntake(twitterSettings);
  // A crypto state that cannot be used stops the relay before the login.
  std::unique_ptr<RoomEncryption> encryption =
      RoomEncryption::prepareOrExit(intakeHasCursor(prepared.intake));
  // Lent to the login and to the listening stage, for the rest of the run.
  MatrixSession matrixSession;
  // An intake with a cursor keeps its Matrix session across restarts.
  if (intakeHasCursor(prepared.intake)) {
    resumeMatrixSession(matrixSession);
  } else {
    loginMatrix(matrixSession);
  }
  writeOut("matrix token: ");
  // A fixed mask: not even the token's length shows.
  Color::Cyan(matrixToken.AccessToken.empty() ? "" : "********");
  writeLine("");
  encryption->startOrExit(matrixSession);
  matrixSession.encrypter = encryption.get();
  Color::Purple("------twitter------");
  TwitterClient client = readTwitterConfigTokensAndConnect(std::move(twitterSettings));
  if (prepared.intake == TwitterIntake::kXChat) {
    // The keeper the checks before the Matrix login started: one per file.
    client.bearer = prepared.xChat->bearer;
  } else {
    useXUserTokens(client, twitterConfig);
  }
  const ListeningSettings listening = listeningSettingsOf(twitterConfig);
  if (prepared.intake == TwitterIntake::kDmEvents) {
    OwnAccount account = getOwnAccount(client, twitterConfig.ScreenName);
    printTwitterUserData(account.user);
    writeLine("");
    Color::Purple("------starting to listen------");
    listenForDmEvents(client, account, std::move(*prepared.dmEvents), listening, matrixSession);
    return 0;
  }
  if (prepared.intake == TwitterIntake::kXChat) {
    printTwitterUserData(prepared.xChat->account.user);
    writeLine("");
    Color::Purple("------starting to listen------");
    listenForXChat(client, *prepared.xChat, listening, matrixSession);
    return 0;
  }
  printTwitterUserData(getUserData(client));
  writeLine("");
  Color::Purple("------starting to listen------");
  stream(client, listening, matrixSession);
  return 0;
}
