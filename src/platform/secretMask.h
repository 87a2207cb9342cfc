// The secrets the relay holds (passwords, tokens, the values of the
// Authorization headers it sends), so that text taken from an answer can be
// printed or logged without echoing one back when a server reflects what it
// was sent. Safe from any thread: secrets are added on the main flow, texts
// are masked wherever they are printed.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// What every secret is shown as.
inline constexpr std::string_view kSecretMask = "********";

// Remembers `secret` for withSecretsMasked(); an empty one is ignored.
void addSecret(std::string_view secret);

// `text` with every known secret, and each of `more`, replaced by the mask,
// both as it is and as it reads inside a JSON string (a reflected header in a
// JSON answer has its quotation marks escaped).
std::string withSecretsMasked(std::string_view text,
                              std::initializer_list<std::string_view> more = {});
