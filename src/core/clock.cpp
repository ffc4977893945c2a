/*
 * Keeps wall-clock time as milliseconds since the Unix epoch, formats it as ISO-8601 UTC text or a
 * local display string, and parses ISO text back. nowMs, and nowIso through it, follow the
 * function given to setClockForTesting until resetClockForTesting; steadyMs is never redirected.
 * parseIsoMs checks each field with readDigits and daysInMonth before daysFromCivil turns the date
 * into a day count.
 */
#include "core/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace tovo {

namespace {

std::function<std::int64_t()>& clockOverride() {
  static std::function<std::int64_t()> fn;
  return fn;
}

// Reads exactly count digits at pos; on a shortfall or non-digit it returns false with pos and out
// untouched, so callers can reject at the first bad field.
bool readDigits(std::string_view s, size_t& pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  int value = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

} // namespace

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day is the last day of the year; January and February
  // belong to the previous year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Maps March through February to 0 through 11, then to the day of that year: for m=3, d=1 this
  // is (153*0+2)/5 + 0 = 0, and for m=4, d=1 it is (153*1+2)/5 + 0 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12) return 0; // no day lies in a month that does not exist
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

std::int64_t nowMs() {
  if (clockOverride()) return clockOverride()();
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t steadyMs() {
  using namespace std::chrono;
  // Counts from an unspecified start, so only differences between two readings mean anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void setClockForTesting(std::function<std::int64_t()> clock) {
  clockOverride() = std::move(clock);
}
void resetClockForTesting() {
  clockOverride() = nullptr;
}

std::string nowIso() {
  return isoFromMs(nowMs());
}

std::string isoFromMs(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  std::int64_t millis = ms % 1000;
  // Division truncates toward zero, so a negative ms leaves a negative remainder; borrowing one
  // second keeps millis in 0..999, e.g. ms=-1 gives secs=-1, millis=999.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis));
  return buf;
}

std::string localDateTimeText(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) secs -= 1;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  // Converts to a 12-hour clock: hour 0 shows as 12 AM and hour 13 as 1 PM.
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d/%d/%d, %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900,
                hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

// Accepts a year alone, a year and month, or a full date, optionally followed by a time; missing
// parts default to month 1, day 1 and midnight, and text without a zone is read as UTC.
std::optional<std::int64_t> parseIsoMs(std::string_view s) {
  size_t pos = 0;
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, millis = 0;
  if (!readDigits(s, pos, 4, year)) return std::nullopt;
  if (pos < s.size() && s[pos] == '-') {
    ++pos;
    if (!readDigits(s, pos, 2, month)) return std::nullopt;
    if (pos < s.size() && s[pos] == '-') {
      ++pos;
      if (!readDigits(s, pos, 2, day)) return std::nullopt;
    }
  }
  // Checked before any time is read, so day 30 of month 2 fails whatever follows it.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
  std::int64_t offsetMinutes = 0;
  if (pos < s.size()) {
    if (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ') return std::nullopt;
    ++pos;
    if (!readDigits(s, pos, 2, hour) || pos >= s.size() || s[pos] != ':') return std::nullopt;
    ++pos;
    if (!readDigits(s, pos, 2, minute)) return std::nullopt;
    if (pos < s.size() && s[pos] == ':') {
      ++pos;
      if (!readDigits(s, pos, 2, second)) return std::nullopt;
      if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        size_t digits = 0;
        int frac = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          // Only the first three fraction digits count; the rest are consumed and dropped, so
          // ".12345" gives 123 ms and ".5" gives 500 ms.
          if (digits < 3) frac = frac * 10 + (s[pos] - '0');
          ++digits;
          ++pos;
        }
        if (digits == 0) return std::nullopt;
        for (size_t i = digits; i < 3; ++i)
          frac *= 10;
        millis = frac;
      }
    }
    // Hour 24 passes only as 24:00:00.000, which the arithmetic below turns into midnight of the
    // next day.
    if (hour > 24 || minute > 59 || second > 59 || (hour == 24 && (minute || second || millis)))
      return std::nullopt;
    if (pos < s.size()) {
      if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
      } else if (s[pos] == '+' || s[pos] == '-') {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(s, pos, 2, oh)) return std::nullopt;
        // The colon is optional, so both +0530 and +05:30 give an offset of 330 minutes.
        if (pos < s.size() && s[pos] == ':') ++pos;
        if (!readDigits(s, pos, 2, om)) return std::nullopt;
        if (oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
      } else {
        return std::nullopt;
      }
    }
    if (pos != s.size()) return std::nullopt;
  }
  const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00.
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  return secs * 1000 + millis;
}

} // namespace tovo
