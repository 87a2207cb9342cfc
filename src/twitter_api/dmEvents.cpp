#include "twitter_api/dmEvents.h"

#include <map>

#include "platform/decimalNumber.h"
#include "platform/jsonText.h"
#include "twitter_api/oauthSigner.h"
#include "twitter_api/usernames.h"

using Json = nlohmann::ordered_json;

HttpRequest dmEventsRequest(const TwitterClient& client, int maxResults,
                            std::string_view paginationToken) {
  std::string query =
      "dm_event.fields=" +
      oauthPercentEncode("id,text,event_type,created_at,sender_id,dm_conversation_id") +
      "&event_types=MessageCreate&expansions=sender_id&user.fields=" +
      oauthPercentEncode("username,name") + "&max_results=" + std::to_string(maxResults);
  if (!paginationToken.empty()) query += "&pagination_token=" + oauthPercentEncode(paginationToken);
  return HttpRequest{"GET", client.apiV2Base + "dm_events?" + query, {}, {}};
}

std::optional<DmEventsPage> parseDmEventsPage(std::string_view body) {
  Json answer = parseRepairingJson(body, RawControls::kReplaced);
  if (!answer.is_object()) return std::nullopt;
  std::map<std::string, std::string> usernames =
      includedUsernames(answer, UsernameRule::kFirstAsGiven);
  DmEventsPage page;
  if (const Json* data = arrayMember(answer, "data")) {
    for (const Json& item : *data) {
      if (!item.is_object()) continue;
      DmEvent event;
      event.id = textMember(item, "id");
      std::optional<std::uint64_t> number = decimalUint64(event.id);
      if (!number) continue;
      event.number = *number;
      event.eventType = stringMember(item, "event_type");
      auto text = item.find("text");
      bool hasText = text != item.end() && text->is_string();
      event.isMessage = event.eventType == "MessageCreate" || (event.eventType.empty() && hasText);
      event.text = stringMember(item, "text");
      event.createdAt = stringMember(item, "created_at");
      event.senderId = textMember(item, "sender_id");
      auto user = usernames.find(event.senderId);
      if (user != usernames.end()) event.senderUsername = user->second;
      page.events.push_back(std::move(event));
    }
  }
  auto meta = answer.find("meta");
  if (meta != answer.end()) page.nextToken = stringMember(*meta, "next_token");
  return page;
}

DmEventsAnswer fetchDmEvents(const TwitterClient& client, int maxResults,
                             std::string_view paginationToken) {
  return sendApiRequest<DmEventsPage>(client, dmEventsRequest(client, maxResults, paginationToken),
                                      parseDmEventsPage, "a page of events");
}
