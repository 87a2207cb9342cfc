// Base64 (RFC 4648) on OpenSSL's encoder and decoder: the standard alphabet
// with padding and without, the URL-safe one without, and a strict check;
// and lower-case hex. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The standard alphabet with "=" padding (RFC 4648 section 4).
std::string base64Encode(std::string_view bytes);

// Base64url without padding (RFC 4648 section 5).
std::string base64Url(std::string_view bytes);

// The standard alphabet without padding: base64Encode() with its "=" cut off.
std::string base64Unpadded(std::string_view bytes);

// The bytes `text` encodes, only when it is base64 exactly as base64Encode
// writes it: the standard alphabet, padded to a multiple of four, no blanks
// or line breaks, no bits beyond the last byte; nullopt otherwise (and for
// the empty text). Every copy but the result is wiped: the text may be a
// secret's.
std::optional<std::string> base64Decode(std::string_view text);

// Whether base64Decode() takes `text`; the bytes are wiped.
bool isBase64(std::string_view text);

// Two lower-case hex digits per byte, nothing between them. (OpenSSL's
// OPENSSL_buf2hexstr writes upper case with colons.)
std::string lowerHex(std::string_view bytes);
