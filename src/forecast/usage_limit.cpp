/*
 * Reads the reset moment out of an agent's usage-limit message. The message is matched against a
 * few "try again at" and "resets" patterns, and the captured text goes through readResetTime.
 * readResetTime tries ISO text first, then a wait such as "in 5 hours", then splits the rest into
 * words that readToken collects into Parts. From those Parts a moment is built in UTC when a zone
 * was named and in local time otherwise. A bare clock time is resolved to its coming occurrence by
 * nextClockTime, and parseLimitResetTime discards any moment already past.
 */
#include "forecast/usage.hpp"

#include "core/clock.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

#include <cstdlib>
#include <ctime>
#include <vector>

namespace tovo::forecast {

namespace {

// Expects lowered text. It accepts full names, three-letter forms and "sept"; 0 means no month,
// which readToken uses as false.
int monthNumber(const std::string& word) {
  static const char* kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                  "july",    "august",   "september", "october", "november", "december"};
  for (int i = 0; i < 12; ++i) {
    const std::string full = kMonths[i];
    if (word == full || word == full.substr(0, 3) || (i == 8 && word == "sept")) return i + 1;
  }
  return 0;
}

bool isWeekday(const std::string& word) {
  static const char* kDays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
  for (const char* d : kDays) {
    const std::string full = d;
    if (word == full || word == full.substr(0, 3)) return true;
  }
  return false;
}

// A 0 year, month or day means the text did not name it. An unnamed time stays at 00:00:00, so a
// date alone means midnight.
struct Parts {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  bool haveTime = false;
  int meridiem = 0;                 // 0 none, 1 am, 2 pm
  std::optional<int> offsetMinutes; // set when a zone was named
};

bool readTime(const std::string& token, Parts& p) {
  static const Regex clock("^(\\d{1,2}):(\\d{2})(?::(\\d{2}))?(am|pm)?$");
  static const Regex hourOnly("^(\\d{1,2})(am|pm)$");
  std::optional<Regex::Match> m = clock.search(token);
  if (!m) m = hourOnly.search(token);
  if (!m || p.haveTime) return false;
  p.haveTime = true;
  p.hour = std::stoi(m->group(1));
  const bool full = m->groups.size() > 4;
  if (full) {
    p.minute = std::stoi(m->group(2));
    if (m->matched(3)) p.second = std::stoi(m->group(3));
  }
  const std::string mer = full ? m->group(4) : m->group(2);
  if (!mer.empty()) p.meridiem = mer == "am" ? 1 : 2;
  return true;
}

// "utc", "gmt" and "z" give offset 0. A signed offset, bare or after utc/gmt, with or without a
// colon, gives minutes: "+05:30" gives 330 and "utc-7" gives -420.
bool readZone(const std::string& token, Parts& p) {
  static const Regex offset("^(?:utc|gmt)?([+-])(\\d{1,2}):?(\\d{2})?$");
  if (token == "utc" || token == "gmt" || token == "z") {
    p.offsetMinutes = 0;
    return true;
  }
  const auto m = offset.search(token);
  if (!m) return false;
  const int minutes = std::stoi(m->group(2)) * 60 + (m->matched(3) ? std::stoi(m->group(3)) : 0);
  p.offsetMinutes = m->group(1) == "-" ? -minutes : minutes;
  return true;
}

bool readToken(const std::string& token, Parts& p) {
  static const Regex dayNumber("^(\\d{1,2})(?:st|nd|rd|th)?$");
  static const Regex yearNumber("^\\d{4}$");
  static const Regex isoDate("^(\\d{4})-(\\d{2})-(\\d{2})$");
  // Filler words and weekday names are accepted without effect; a weekday is never checked against
  // the date.
  if (token == "at" || token == "on" || token == "of" || token == "the" || isWeekday(token)) return true;
  if (const int month = monthNumber(token)) {
    // Each field is taken once. A second month, a date after any date field, or a second day falls
    // through and fails the parse.
    if (p.month) return false;
    p.month = month;
    return true;
  }
  if (auto m = isoDate.search(token)) {
    if (p.year || p.month || p.day) return false;
    p.year = std::stoi(m->group(1));
    p.month = std::stoi(m->group(2));
    p.day = std::stoi(m->group(3));
    return true;
  }
  // Placed after the ISO date and before the day pattern, so a four-digit token is always a year
  // and never a day.
  if (yearNumber.test(token) && !p.year) {
    p.year = std::stoi(token);
    return true;
  }
  if (auto m = dayNumber.search(token); m && !p.day) {
    p.day = std::stoi(m->group(1));
    return true;
  }
  // A separate am or pm after a full clock time such as "3:00 pm". After a bare number it was
  // already joined by readParts.
  if (token == "am" || token == "pm") {
    if (!p.haveTime || p.meridiem) return false;
    p.meridiem = token == "am" ? 1 : 2;
    return true;
  }
  return readTime(token, p) || readZone(token, p);
}

} // namespace

namespace {

// A century of 366-day years, in milliseconds.
constexpr std::int64_t MAX_WAIT_MS = 100LL * 366 * 86'400'000;

// "5 hours", "1 day, 2 hours and 10 minutes", "90 min", "3h": nullopt for anything else.
std::optional<std::int64_t> durationMs(std::string_view text) {
  static const Regex separators("[\\s,]+");
  static const Regex amount("^(\\d{1,6})([a-z]*)$");
  std::int64_t total = 0;
  std::optional<std::int64_t> pending;
  bool any = false;
  for (const std::string& token : separators.split(text)) {
    if (token.empty() || token == "and") continue;
    std::string unit = token;
    // When an amount is waiting, the whole token must be its unit, so "5 5" fails.
    if (!pending) {
      const auto m = amount.search(token);
      if (!m) return std::nullopt;
      pending = std::stoll(m->group(1));
      unit = m->group(2);
      if (unit.empty()) continue;
    }
    std::int64_t scale = 0;
    if (unit == "d" || unit == "day" || unit == "days")
      scale = 86'400'000;
    else if (unit == "h" || unit == "hr" || unit == "hrs" || unit == "hour" || unit == "hours")
      scale = 3'600'000;
    else if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes")
      scale = 60'000;
    else if (unit == "s" || unit == "sec" || unit == "secs" || unit == "second" || unit == "seconds")
      scale = 1000;
    else
      return std::nullopt;
    total += *pending * scale;
    // No reset is a century away; the bound also keeps a message repeating "999999d" from
    // overflowing the sum.
    if (total > MAX_WAIT_MS) return std::nullopt;
    pending.reset();
    any = true;
  }
  // A trailing amount without a unit, or text with no amounts at all, is not a duration.
  if (pending || !any) return std::nullopt;
  return total;
}

// The date and time words of a reset text, or nullopt when some word is none of them.
std::optional<Parts> readParts(const std::string& lowered) {
  static const Regex separators("[\\s,]+");
  static const Regex bareNumber("^\\d{1,2}$");
  std::vector<std::string> tokens;
  for (std::string& token : separators.split(lowered)) {
    if (token.empty()) continue;
    // "3 pm" is an hour, not the third day of a month.
    if ((token == "am" || token == "pm") && !tokens.empty() && bareNumber.test(tokens.back()))
      tokens.back() += token;
    else
      tokens.push_back(std::move(token));
  }
  Parts p;
  for (const std::string& token : tokens)
    if (!readToken(token, p)) return std::nullopt;
  if (p.meridiem) {
    if (p.hour < 1 || p.hour > 12) return std::nullopt;
    // Twelve-hour clock to 24-hour: 12am gives 0, 12pm gives 12, 3pm gives 15. Hours outside 1..12
    // with a meridiem are rejected.
    p.hour = p.hour % 12 + (p.meridiem == 2 ? 12 : 0);
  }
  if (p.hour > 23 || p.minute > 59 || p.second > 59) return std::nullopt;
  return p;
}

std::optional<std::int64_t> localMoment(int year, int month, int day, const Parts& p) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // Lets mktime decide daylight saving for that date. mktime also normalizes an overflowing day,
  // which nextClockTime relies on when it adds up to two days.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

// A clock time without a date: the occurrence after now, or, when the message also said how
// long to wait, the coming occurrence nearest to that (a time and a wait that disagree never
// give a time already past).
std::optional<std::int64_t> nextClockTime(const Parts& p, std::optional<std::int64_t> waitMs) {
  const std::int64_t now = nowMs();
  const std::int64_t target = now + waitMs.value_or(0);
  std::vector<std::int64_t> candidates;
  if (p.offsetMinutes) {
    const std::int64_t shifted = now + *p.offsetMinutes * 60'000;
    // Floor division, so moments before 1970 still land on the right day number.
    const std::int64_t day = (shifted >= 0 ? shifted : shifted - 86'399'999) / 86'400'000;
    // Candidates run from yesterday to two days ahead, at the named clock time in that zone
    // converted to UTC. With offset +60, 14:00 gives 13:00 UTC on each day.
    for (std::int64_t d = day - 1; d <= day + 2; ++d)
      candidates.push_back((d * 86400 + p.hour * 3600 + p.minute * 60 + p.second - *p.offsetMinutes * 60) *
                           1000);
  } else {
    const std::time_t t = static_cast<std::time_t>(now / 1000);
    std::tm local{};
    if (!::localtime_r(&t, &local)) return std::nullopt;
    for (int d = -1; d <= 2; ++d)
      if (auto c = localMoment(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday + d, p))
        candidates.push_back(*c);
  }
  std::optional<std::int64_t> best;
  for (const std::int64_t c : candidates) {
    if (c <= now) continue;
    if (waitMs) {
      // With a wait, the future candidate closest to now plus the wait wins. At local 10:05, "3:00
      // pm (in 5 hours)" targets 15:05 and picks today's 15:00 over tomorrow's.
      if (!best || std::llabs(c - target) < std::llabs(*best - target)) best = c;
    } else if (!best || c < *best) {
      best = c;
    }
  }
  return best;
}

std::optional<std::int64_t> readResetTime(std::string_view text) {
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto iso = parseIsoMs(trimmed)) return iso;

  // A wait such as "in 5 hours", on its own or after the time in parentheses.
  std::string rest = toLower(trimmed);
  std::optional<std::int64_t> waitMs;
  // Only a parenthetical that is a valid wait is cut off. Any other parenthetical stays in the
  // text, and its words then fail readParts.
  if (rest.back() == ')') {
    const size_t open = rest.rfind('(');
    if (open != std::string::npos) {
      const std::string inner = trim(rest.substr(open + 1, rest.size() - open - 2));
      if (startsWith(inner, "in ")) waitMs = durationMs(inner.substr(3));
      if (waitMs) rest = trim(rest.substr(0, open));
    }
  } else if (startsWith(rest, "in ")) {
    waitMs = durationMs(rest.substr(3));
    if (waitMs) rest.clear();
  }
  // A wait alone resolves to now plus the wait.
  if (rest.empty()) return waitMs ? std::optional<std::int64_t>(nowMs() + *waitMs) : std::nullopt;

  const std::optional<Parts> parts = readParts(rest);
  if (!parts) return std::nullopt;
  const Parts& p = *parts;
  if (!p.year && !p.month && !p.day) return p.haveTime ? nextClockTime(p, waitMs) : std::nullopt;
  // A partial date, such as a month and day without a year, is rejected rather than guessed.
  if (!p.year || !p.month || !p.day) return std::nullopt;
  // A month that does not exist ("2026-15-09") has no days, so no day lies in it.
  if (p.day < 1 || p.day > daysInMonth(p.year, p.month)) return std::nullopt;

  if (p.offsetMinutes) {
    const std::int64_t days =
        daysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day));
    // A named zone turns the civil date into UTC seconds by subtracting the offset, without
    // consulting the local time zone.
    const std::int64_t secs = days * 86400 + p.hour * 3600 + p.minute * 60 + p.second - *p.offsetMinutes * 60;
    return secs * 1000;
  }
  // Without a zone the agent printed the user's local time.
  return localMoment(p.year, p.month, p.day, p);
}

} // namespace

std::optional<std::int64_t> parseLimitResetTime(std::string_view text) {
  // A reset already past (a stale message, or a date misread) would let a waiting run go at once.
  const std::optional<std::int64_t> at = readResetTime(text);
  // Compared against a fresh now, so a moment equal to the current millisecond still passes.
  if (at && *at < nowMs()) return std::nullopt;
  return at;
}

Json parseUsageLimitMessage(const Json& message) {
  // Tried in order, case-insensitively; each capture runs up to a newline or period. The third
  // pattern also matches "resets at X", capturing "at X", which readToken accepts as filler.
  static const Regex patterns[] = {Regex("try again at\\s+([^\\n.]+)", "i"),
                                   Regex("resets? at\\s+([^\\n.]+)", "i"),
                                   Regex("reset(?:s)?\\s+([^\\n.]+)", "i")};
  // A non-string message gives an empty text, a null resetAt and an empty message.
  const std::string text = message.is_string() ? message.get<std::string>() : std::string();
  Json resetAt;
  for (const Regex& re : patterns) {
    const auto m = re.search(text);
    if (!m) continue;
    // Only the first match of each pattern is tried. When its text names no coming moment, the
    // next pattern gets a turn.
    if (const auto ms = parseLimitResetTime(trim(m->group(1)))) {
      resetAt = isoFromMs(*ms);
      break;
    }
  }
  Json notice = Json::object();
  notice["message"] = firstChars(text, 1600);
  notice["resetAt"] = resetAt;
  return notice;
}

} // namespace tovo::forecast
