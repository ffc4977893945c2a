/*
 * Turns Json into text for whole files, single lines and printed reports, reads typed members
 * without throwing, and formats doubles the way JavaScript prints them. Each dump works on a copy
 * normalized by normalizeNumbers, so integral floats print as integers. Every member accessor goes
 * through memberOr, which gives one shared null for an absent key or a non-object.
 */
#include "core/json.hpp"

#include "core/errors.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tovo {

namespace {

// Every integer up to this magnitude is exact in a double, so such a value converts to int64
// without loss.
constexpr double kMaxExactInteger = 9007199254740992.0; // 2^53

// The caller's value stays unchanged; only the copy that gets dumped is normalized.
Json normalized(const Json& j) {
  Json copy = j;
  normalizeNumbers(copy);
  return copy;
}

} // namespace

void normalizeNumbers(Json& j) {
  if (j.is_number_float()) {
    const double v = j.get<double>();
    // A value is converted only if it is finite, whole and within 2^53: 40.0 becomes 40, 1e300
    // stays a float, and -0.0 becomes 0.
    if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) <= kMaxExactInteger) {
      j = static_cast<std::int64_t>(v);
    }
    return;
  }
  if (j.is_structured()) {
    for (auto& child : j)
      normalizeNumbers(child);
  }
}

std::string dumpFile(const Json& j) {
  // The replace handler writes invalid UTF-8 in strings as U+FFFD instead of throwing.
  return normalized(j).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string dumpLine(const Json& j) {
  return normalized(j).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpPretty(const Json& j) {
  return normalized(j).dump(2, ' ', false, Json::error_handler_t::replace);
}

const Json& memberOr(const Json& j, std::string_view key) {
  // The static null outlives every call, so the returned reference never dangles.
  static const Json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

bool hasMember(const Json& j, std::string_view key) {
  return j.is_object() && j.contains(key);
}

bool isSet(const Json& j, std::string_view key) {
  // An absent key and an explicit null are both reported as not set.
  return !memberOr(j, key).is_null();
}

std::optional<double> numberOpt(const Json& j, std::string_view key) {
  const Json& v = memberOr(j, key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

double numberOr(const Json& j, std::string_view key, double fallback) {
  return numberOpt(j, key).value_or(fallback);
}

std::optional<std::string> stringOpt(const Json& j, std::string_view key) {
  const Json& v = memberOr(j, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string stringOr(const Json& j, std::string_view key, std::string_view fallback) {
  const Json& v = memberOr(j, key);
  return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

bool boolOr(const Json& j, std::string_view key, bool fallback) {
  const Json& v = memberOr(j, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::optional<double> finiteNumberOpt(const Json& j, std::string_view key) {
  auto n = numberOpt(j, key);
  if (n && std::isfinite(*n)) return n;
  return std::nullopt;
}

std::vector<std::string> stringList(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& v : j)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // This branch also catches -0.0, which equals 0 and prints as "0".
  if (value == 0) return "0";
  std::string sign = value < 0 ? "-" : "";
  const double mag = std::fabs(value);
  // Shortest round-trip digits, then laid out the way JavaScript's Number#toString does.
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double;
  // 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, mag, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exp10 = std::atoi(sci.c_str() + ePos + 1);
  const int k = static_cast<int>(digits.size());
  // For 1234.5, digits is "12345", so k=5, exp10=3 and n=4; the second branch then gives "1234.5".
  const int n = exp10 + 1; // position of the decimal point relative to the digits
  std::string out;
  // For 40, "4e+01" gives digits "4" with n=2, and padding gives "40".
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // For 0.00012, digits is "12" with n=-3, giving "0." + "000" + "12".
    out = "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  } else {
    // For 1e21, n=22 is past 21, so the result is "1e+21".
    const int e = n - 1;
    std::string expText = (e >= 0 ? "+" : "-") + std::to_string(std::abs(e));
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e" + expText;
  }
  return sign + out;
}

std::string formatFixed(double value, int decimals) {
  if (!std::isfinite(value)) return formatNumber(value);
  // Clamping keeps the text within the buffer: the largest double has 309 integer digits, plus at
  // most 50 decimals.
  decimals = std::clamp(decimals, 0, 20);
  // The exact decimal expansion with guard digits: an exact tie shows as 5 followed by zeros,
  // which printf would round to even.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals + 30, std::fabs(value));
  std::string text(buf);
  const size_t dot = text.find('.');
  std::string digits = text.substr(0, dot) + text.substr(dot + 1, static_cast<size_t>(decimals));
  // The first dropped digit decides the rounding. For 0.125 at two decimals, digits is "012" and
  // the next digit is '5', so the result is "0.13".
  if (text[dot + 1 + static_cast<size_t>(decimals)] >= '5') {
    size_t i = digits.size();
    while (i > 0) {
      --i;
      if (digits[i] == '9') {
        digits[i] = '0';
        continue;
      }
      ++digits[i];
      break;
    }
    // A carry past every digit adds a leading 1: 9.99 at one decimal turns "99" into "00", then
    // "100", which prints "10.0".
    if (digits.front() == '0' && std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; }))
      digits.insert(digits.begin(), '1');
  }
  const size_t intDigits = digits.size() - static_cast<size_t>(decimals);
  std::string out = digits.substr(0, intDigits);
  if (decimals > 0) out += "." + digits.substr(intDigits);
  return (value < 0 ? "-" : "") + out;
}

} // namespace tovo
