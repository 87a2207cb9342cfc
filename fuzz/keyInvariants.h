// The rules wrenrelay-keys' decoders of outside bytes keep, for its fuzz target
// and the tests that replay the seeds: X's public-key and registration answers
// and the helper's generate answer. Each returns "" or the broken rule.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "twitter_api/keyRegistration.h"
#include "twitter_api/xChatHelper.h"

namespace fuzzing {

inline bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

inline std::string keyAnswersFault(std::string_view input) {
  for (std::string_view version : {"", "1", "1766300000000"}) {
    BackupConfig config = backupConfigOf(input, version);
    if (config.maxGuessCount && !config.present) return "a guess limit without a configuration";
    if (!config.juiceboxConfig.empty() &&
        (!config.present ||
         !nlohmann::json::parse(config.juiceboxConfig, nullptr, false).is_object())) {
      return "a backup client configuration that is not the record's object";
    }
  }
  if (std::optional<RegistrationAnswer> answer = decodeRegistration(input)) {
    if (!allDigits(answer->version)) return "a registered version that is not digits";
  }
  if (std::optional<GeneratedKeys> generated = parseGenerateReply(input)) {
    if (generated->reply.error.find_first_of("\r\n") != std::string::npos) {
      return "a generate failure's reason breaks a log line";
    }
    if (generated->reply.ok) {
      if (generated->privateKeys.empty() || generated->registration.publicKey.empty()) {
        return "generated keys without their private or public key";
      }
      // Whatever the helper said, the registration sent to X is one JSON object.
      std::string body = registrationBody(generated->registration);
      if (!nlohmann::json::parse(body, nullptr, false).is_object()) {
        return "a registration body that is not a JSON object";
      }
    }
  }
  return "";
}

}  // namespace fuzzing
