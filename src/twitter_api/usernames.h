// The usernames X's API v2 answers carry: X's username alphabet and the
// username by user ID of an answer's "includes.users" expansion. Pure
// functions; safe from any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// X's username alphabet: 1 to 15 letters, digits and underscores. Anything
// else (control bytes that would fake a line of the room's message, a name
// of any length) is not a username the relay shows.
bool isUsername(std::string_view name);

// The "username" of a user object when it is in X's alphabet (a number
// written in digits counts); empty otherwise.
std::string checkedUsername(const nlohmann::ordered_json& user);

// How includedUsernames() takes the entries of "includes.users". Each entry
// needs an "id" (a string, or a number in digits).
enum class UsernameRule {
  // Any string "username", an empty one too; the first entry of an ID wins.
  kFirstAsGiven,
  // Only a checkedUsername(); the last entry of an ID wins.
  kLastChecked,
};

// The usernames by user ID of `answer`'s "includes.users"; empty when the
// answer has none.
std::map<std::string, std::string> includedUsernames(const nlohmann::ordered_json& answer,
                                                     UsernameRule rule);
