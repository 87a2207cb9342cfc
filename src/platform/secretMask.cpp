#include "platform/secretMask.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

std::mutex secretsMutex;
std::vector<std::string> knownSecrets;  // longest first, under secretsMutex

void replaceAll(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kSecretMask.size())) {
    text.replace(at, secret.size(), kSecretMask);
  }
}

std::string jsonEscaped(std::string_view secret) {
  std::string quoted = nlohmann::json(std::string(secret))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

void maskOne(std::string& text, std::string_view secret) {
  // A longer secret holding a shorter one is masked first, so none of it is
  // left standing beside the mask.
  replaceAll(text, secret);
  std::string escaped = jsonEscaped(secret);
  if (escaped != secret) replaceAll(text, escaped);
}

}  // namespace

void addSecret(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard lock(secretsMutex);
  if (std::find(knownSecrets.begin(), knownSecrets.end(), secret) != knownSecrets.end()) return;
  knownSecrets.emplace_back(secret);
  std::stable_sort(knownSecrets.begin(), knownSecrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string withSecretsMasked(std::string_view text, std::initializer_list<std::string_view> more) {
  std::string masked(text);
  for (std::string_view secret : more) maskOne(masked, secret);
  std::lock_guard lock(secretsMutex);
  for (const std::string& secret : knownSecrets) maskOne(masked, secret);
  return masked;
}
