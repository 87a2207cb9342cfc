// The account's own X Chat key record beyond what the intake reads of it: the
// secure key backup's configuration on a 2/users/{id}/public_keys answer, and
// registering new public keys (POST to the same path) with its answer. Pure
// functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/httpClient.h"
#include "twitter_api/twitterClient.h"

// What a record says of the secure key backup: whether it carries its
// configuration ("juicebox_config", older answers "token_map"), the number of
// wrong PINs it allows ("max_guess_count") when it says so, and the
// juicebox_config object as X gave it, for the backup's client.
struct BackupConfig {
  bool present = false;
  std::optional<std::uint64_t> maxGuessCount;
  std::string juiceboxConfig;  // JSON; empty unless juicebox_config is an object
};

// The wrong PINs the backup allows when its record does not say.
inline constexpr std::uint64_t kDefaultMaxGuessCount = 20;

// The backup configuration of the answer's record of version `version`
// (digits), or of its only record when `version` is empty.
BackupConfig backupConfigOf(std::string_view publicKeysBody, std::string_view version);

// The public keys of a freshly generated key pair, as X takes them.
struct PublicKeyRegistration {
  std::string publicKey;
  std::string publicKeyFingerprint;
  std::string signingPublicKey;
  std::string identityPublicKeySignature;
  std::string signingPublicKeySignature;
  std::string registrationMethod;
  std::string version;           // sent only when not empty
  bool generateVersion = false;  // ask X to give the keys their version
};

// {"public_key":{...}, "version":..., "generate_version":...}: the body of
// the registration, the version only when there is one.
std::string registrationBody(const PublicKeyRegistration& registration);

// POST 2/users/{id}/public_keys with `body`, to be sent through sendSigned().
HttpRequest registerPublicKeyRequest(const TwitterClient& client, std::string_view userId,
                                     std::string body);

// What a registration answer says: the version X gave the keys
// ("data.public_key_version", older answers "data.version"), and an error
// code X put in `data` instead. nullopt when the body is not a JSON object.
struct RegistrationAnswer {
  std::string version;
  std::string errorCode;
};
std::optional<RegistrationAnswer> decodeRegistration(std::string_view body);
