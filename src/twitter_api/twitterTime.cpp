#include "twitter_api/twitterTime.h"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

namespace {

constexpr std::array<const char*, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `width` digits at the front of `text` and drops them.
std::optional<int> takeDigits(std::string_view& text, size_t width) {
  if (text.size() < width) return std::nullopt;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return value;
}

bool takeChar(std::string_view& text, char wanted) {
  if (text.empty() || text.front() != wanted) return false;
  text.remove_prefix(1);
  return true;
}

// The offset east of UTC: "Z", "+hh:mm", "-hh:mm", "+hhmm" or "-hhmm".
std::optional<std::chrono::minutes> takeOffset(std::string_view& text) {
  if (takeChar(text, 'Z') || takeChar(text, 'z')) return std::chrono::minutes(0);
  int sign = takeChar(text, '+') ? 1 : takeChar(text, '-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  std::optional<int> hours = takeDigits(text, 2);
  takeChar(text, ':');
  std::optional<int> minutes = takeDigits(text, 2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return std::nullopt;
  return std::chrono::minutes(sign * (*hours * 60 + *minutes));
}

std::optional<std::chrono::sys_seconds> parseIso8601(std::string_view text) {
  using namespace std::chrono;
  std::optional<int> y = takeDigits(text, 4);
  if (!y || !takeChar(text, '-')) return std::nullopt;
  std::optional<int> mo = takeDigits(text, 2);
  if (!mo || !takeChar(text, '-')) return std::nullopt;
  std::optional<int> d = takeDigits(text, 2);
  if (!d || !(takeChar(text, 'T') || takeChar(text, 't'))) return std::nullopt;
  std::optional<int> h = takeDigits(text, 2);
  if (!h || !takeChar(text, ':')) return std::nullopt;
  std::optional<int> mi = takeDigits(text, 2);
  if (!mi || !takeChar(text, ':')) return std::nullopt;
  std::optional<int> s = takeDigits(text, 2);
  if (!s) return std::nullopt;
  // Fractions of a second are dropped: the classic form has none.
  if (takeChar(text, '.')) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    text.remove_prefix(digits);
  }
  std::optional<minutes> offset = takeOffset(text);
  if (!offset || !text.empty()) return std::nullopt;
  year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  return sys_days(date) + hours(*h) + minutes(*mi) + seconds(*s) - *offset;
}

std::string classicForm(std::chrono::sys_seconds when) {
  using namespace std::chrono;
  sys_days day = floor<days>(when);
  year_month_day date(day);
  hh_mm_ss time(when - day);
  char text[40];
  std::snprintf(text, sizeof text, "%s %s %02u %02d:%02d:%02d +0000 %04d",
                kWeekdays[weekday(day).c_encoding()],
                kMonths[static_cast<unsigned>(date.month()) - 1], static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(date.year()));
  return text;
}

}  // namespace

std::string classicTwitterTime(std::string_view iso8601) {
  std::optional<std::chrono::sys_seconds> when = parseIso8601(iso8601);
  if (!when) return std::string(iso8601);
  return classicForm(*when);
}

std::string classicTwitterTimeOfMsec(std::string_view msecDigits) {
  std::int64_t msec = 0;
  auto [end, error] =
      std::from_chars(msecDigits.data(), msecDigits.data() + msecDigits.size(), msec);
  // Up to the year 9999, so that the four-digit year holds.
  if (error != std::errc() || end != msecDigits.data() + msecDigits.size() || msec < 0 ||
      msec > 253402300799999) {
    return std::string(msecDigits);
  }
  return classicForm(std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(msec))));
}

std::optional<std::int64_t> unixTimeOfIso8601(std::string_view iso8601) {
  std::optional<std::chrono::sys_seconds> when = parseIso8601(iso8601);
  if (!when) return std::nullopt;
  return when->time_since_epoch().count();
}

std::string iso8601OfUnixTime(std::int64_t unixSeconds) {
  using namespace std::chrono;
  sys_seconds when{seconds(unixSeconds)};
  sys_days day = floor<days>(when);
  year_month_day date(day);
  hh_mm_ss time(when - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}
