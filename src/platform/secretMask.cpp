#include "platform/secretMask.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

// A secret and the way it reads inside a JSON string, when that differs.
struct Secret {
  std::string raw;
  std::string escaped;
};

std::mutex secretsMutex;
std::vector<Secret> knownSecrets;  // longest first, under secretsMutex

void replaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kSecretMask.size())) {
    text.replace(at, secret.size(), kSecretMask);
  }
}

// "" when escaping changes nothing, which is the usual case (tokens are
// visible ASCII without quotation marks).
std::string jsonEscaped(std::string_view secret) {
  bool changes = std::any_of(secret.begin(), secret.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
  if (!changes) return {};
  std::string quoted = nlohmann::json(std::string(secret))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

void maskOne(std::string& text, const Secret& secret) {
  replaceAll(text, secret.raw);
  replaceAll(text, secret.escaped);
}

}  // namespace

void addSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(secretsMutex);
  for (const Secret& known : knownSecrets) {
    if (known.raw == secret) return;
  }
  knownSecrets.push_back({std::string(secret), jsonEscaped(secret)});
  // A longer secret holding a shorter one is masked first, so none of it is
  // left standing beside the mask.
  std::stable_sort(knownSecrets.begin(), knownSecrets.end(),
                   [](const Secret& a, const Secret& b) { return a.raw.size() > b.raw.size(); });
}

std::string withSecretsMasked(std::string_view text, std::initializer_list<std::string_view> more) {
  std::string masked(text);
  for (std::string_view secret : more) maskOne(masked, {std::string(secret), jsonEscaped(secret)});
  std::lock_guard lock(secretsMutex);
  for (const Secret& secret : knownSecrets) maskOne(masked, secret);
  return masked;
}
