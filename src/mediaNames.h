// What the relay sends the homeserver of a file's outside names: the
// filename and content type come from the sender and are cleaned here before
// they reach an address, a header or an event. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

// The longest cleaned filename, in bytes.
inline constexpr size_t kLongestFilename = 200;

// `name` as a plain file name to show: only what follows its last "/" or
// "\", without control characters (C0, DEL, C1), ill-formed UTF-8 replaced,
// leading dots and blanks and trailing blanks removed, cut at a character
// boundary to kLongestFilename bytes keeping a short extension. `fallback`
// when nothing is left. Never a path: it is shown and sent, not opened.
std::string cleanedFilename(std::string_view name, std::string_view fallback);

// `type` as "type/subtype" in lower case (RFC 6838's restricted-name
// characters), its parameters dropped; empty when it is no such thing or
// longer than 127 bytes.
std::string cleanedContentType(std::string_view type);

// The content type to send: the one detected from the bytes whenever there
// is one, else the sender's cleaned, else "application/octet-stream".
std::string contentTypeToSend(std::string_view detected, std::string_view claimed);

// The Matrix msgtype for an X Chat media kind: m.image (image, gif), m.video,
// m.audio, else m.file (an SVG too: it can carry script).
std::string_view mediaMsgtype(std::string_view kind);
