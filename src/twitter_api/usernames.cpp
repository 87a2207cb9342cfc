#include "twitter_api/usernames.h"

#include <algorithm>

#include "platform/jsonText.h"

bool isUsername(std::string_view name) {
  return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string checkedUsername(const nlohmann::ordered_json& user) {
  std::string name = textMember(user, "username");
  return isUsername(name) ? name : std::string();
}

std::map<std::string, std::string> includedUsernames(const nlohmann::ordered_json& answer,
                                                     UsernameRule rule) {
  std::map<std::string, std::string> usernames;
  const nlohmann::ordered_json* includes = objectMember(answer, "includes");
  const nlohmann::ordered_json* users = includes ? arrayMember(*includes, "users") : nullptr;
  if (!users) return usernames;
  for (const nlohmann::ordered_json& user : *users) {
    std::string id = textMember(user, "id");
    if (id.empty()) continue;
    if (rule == UsernameRule::kFirstAsGiven) {
      usernames.emplace(id, stringMember(user, "username"));
    } else if (std::string username = checkedUsername(user); !username.empty()) {
      usernames[id] = username;
    }
  }
  return usernames;
}
