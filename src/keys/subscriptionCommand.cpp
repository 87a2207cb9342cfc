/*
 * Looks up the relay's subscription with an app-token client, then describes it or deletes it.
 * findOwn serves both uses and returns the client with the answer, so runUnsubscribe deletes with
 * the client that did the lookup. A failed lookup leaves the state unknown, while an answer with
 * an empty body means there is no subscription; the two get different lines.
 */
#include "keys/subscriptionCommand.h"

#include <memory>
#include <optional>

#include "platform/console.h"
#include "platform/logLine.h"
#include "twitter_api/activityApi.h"
#include "twitter_api/appToken.h"

namespace {

struct Found {
  ActivityAnswer<std::optional<ActivitySubscription>> answer;
  TwitterClient asApp;
};

// The list and the delete take the app token, as the relay's stream does.
Found findOwn(const KeysAccount& account) {
  TwitterClient asApp = appClient(account.client, std::make_shared<AppToken>(account.client));
  return {findRelaySubscription(asApp, account.userId), asApp};
}

const std::string kName = "X Activity API subscription";

}  // namespace

std::string subscriptionStatusLine(const KeysAccount& account) {
  Found found = findOwn(account);
  if (found.answer.outcome != ActivityOutcome::kAnswer) {
    return kName + ": cannot be listed: " + found.answer.failure;
  }
  if (!found.answer.body) {
    return kName +
           ": none (the relay makes one when it starts with \"x_chat_delivery\": \"stream\", the "
           "default)";
  }
  return kName + ": " + consoleSafe(found.answer.body->id) +
         " (chat.received for the account, tag \"" + std::string(kRelaySubscriptionTag) + "\")";
}

int runUnsubscribe() {
  std::optional<KeysAccount> account = openKeysAccount();
  if (!account) return 1;
  Found found = findOwn(*account);
  if (found.answer.outcome != ActivityOutcome::kAnswer) {
    logLine(found.answer.failure + "; the " + kName + " cannot be looked up");
    return 1;
  }
  // Nothing to remove counts as success, so running the command again after a removal returns 0.
  if (!found.answer.body) {
    writeLine(kName + ": none; nothing to remove");
    return 0;
  }
  // This form is for printing only; the delete below gets the ID exactly as X gave it.
  std::string id = consoleSafe(found.answer.body->id);
  ActivityAnswer<bool> deleted = deleteSubscription(found.asApp, found.answer.body->id);
  // Success needs both an answer and a true body. The request may have taken effect even when its
  // answer failed, so the line says only that the subscription may still exist. An answer with a
  // false body can come without failure text, hence the substitute.
  if (deleted.outcome != ActivityOutcome::kAnswer || !deleted.body) {
    logLine((deleted.failure.empty() ? "X did not confirm the removal" : deleted.failure) +
            "; the " + kName + " " + id + " may still exist");
    return 1;
  }
  writeLine(kName + " " + id +
            " removed: X delivers nothing more on the stream; a relay started with "
            "\"x_chat_delivery\": \"stream\" (the default) makes a new one, with \"poll\" it "
            "does not");
  return 0;
}
