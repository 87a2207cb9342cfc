#include "twitter_api/keyRegistration.h"

#include <nlohmann/json.hpp>

#include "platform/decimalNumber.h"
#include "platform/jsonText.h"

namespace {

using Json = nlohmann::ordered_json;

// A version as digits: X sends strings, and some answers numbers.
std::string versionOf(const Json& object) {
  for (const char* key : {"public_key_version", "version"}) {
    auto found = object.find(key);
    if (found == object.end()) continue;
    if (found->is_number_unsigned()) return std::to_string(found->get<std::uint64_t>());
    if (found->is_string() && isDigits(found->get_ref<const std::string&>())) {
      return found->get<std::string>();
    }
  }
  return {};
}

BackupConfig backupConfigOfRecord(const Json& record) {
  BackupConfig config;
  for (const char* key : {"juicebox_config", "token_map"}) {
    auto found = record.find(key);
    if (found == record.end() || found->is_null()) continue;
    config.present = true;
    if (!found->is_object()) continue;
    if (std::string_view(key) == "juicebox_config") {
      config.juiceboxConfig = found->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    if (config.maxGuessCount) continue;
    auto guesses = found->find("max_guess_count");
    if (guesses != found->end() && guesses->is_number_unsigned()) {
      config.maxGuessCount = guesses->get<std::uint64_t>();
    }
  }
  return config;
}

}  // namespace

BackupConfig backupConfigOf(std::string_view publicKeysBody, std::string_view version) {
  Json answer = parseRepairingJson(publicKeysBody);
  if (!answer.is_object()) return {};
  auto data = answer.find("data");
  if (data == answer.end()) return {};
  if (data->is_object()) return backupConfigOfRecord(*data);
  if (!data->is_array()) return {};
  for (const Json& record : *data) {
    if (!record.is_object()) continue;
    if (version.empty() ? data->size() == 1 : versionOf(record) == version) {
      return backupConfigOfRecord(record);
    }
  }
  return {};
}

std::string registrationBody(const PublicKeyRegistration& registration) {
  Json body;
  body["public_key"] = {
      {"identity_public_key_signature", registration.identityPublicKeySignature},
      {"public_key", registration.publicKey},
      {"public_key_fingerprint", registration.publicKeyFingerprint},
      {"registration_method", registration.registrationMethod},
      {"signing_public_key", registration.signingPublicKey},
      {"signing_public_key_signature", registration.signingPublicKeySignature},
  };
  if (!registration.version.empty()) body["version"] = registration.version;
  body["generate_version"] = registration.generateVersion;
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpRequest registerPublicKeyRequest(const TwitterClient& client, std::string_view userId,
                                     std::string body) {
  return HttpRequest{"POST",
                     client.apiV2Base + "users/" + pathSegment(userId) + "/public_keys",
                     {"Content-Type: application/json"},
                     std::move(body)};
}

std::optional<RegistrationAnswer> decodeRegistration(std::string_view body) {
  Json answer = parseRepairingJson(body);
  if (!answer.is_object()) return std::nullopt;
  RegistrationAnswer decoded;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return decoded;
  decoded.version = versionOf(*data);
  decoded.errorCode = stringMember(*data, "error_code");
  return decoded;
}
