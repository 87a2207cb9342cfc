// Times as API v2 writes them (ISO 8601, e.g. "2022-10-19T20:58:00.000Z") in
// the form the v1.1 API always used and the console shows: "Wed Oct 19
// 20:58:00 +0000 2022", UTC, and as Unix seconds to compare them. Pure; safe
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The classic form of `iso8601`; a text that is not such a time comes back
// unchanged, so nothing the API sends is lost.
std::string classicTwitterTime(std::string_view iso8601);

// The classic form of a time in milliseconds since the Unix epoch, written in
// decimal digits (X Chat's "created_at_msec"); other text comes back unchanged.
std::string classicTwitterTimeOfMsec(std::string_view msecDigits);

// The Unix time of `iso8601` in whole seconds (a fraction dropped); nullopt
// when it is not such a time.
std::optional<std::int64_t> unixTimeOfIso8601(std::string_view iso8601);

// `unixSeconds` as "YYYY-MM-DDThh:mm:ssZ".
std::string iso8601OfUnixTime(std::int64_t unixSeconds);
