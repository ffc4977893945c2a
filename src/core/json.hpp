#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tovo {

using Json = nlohmann::ordered_json;

// Two-space indent plus trailing newline: the form of every whole-file record.
std::string dumpFile(const Json& j);
// One compact line (no trailing newline): JSON Lines records and marker lines.
std::string dumpLine(const Json& j);
// Two-space indent without trailing newline (printed reports).
std::string dumpPretty(const Json& j);

// Containers nested deeper than this are refused: the copy and dump code recurses per level.
inline constexpr size_t JSON_MAX_DEPTH = 512;

// Any valid JSON is accepted: a lone surrogate escape and bytes that are not UTF-8 read as
// U+FFFD, a number beyond the range of a double as the largest double of its sign.
struct JsonParse {
  std::optional<Json> value;
  std::string error; // why not, with the byte offset; quotes nothing from the text
  bool tooDeep = false;
};
JsonParse parseJsonDetailed(std::string_view text);
// Parses text; nullopt when it is not JSON.
std::optional<Json> parseJsonText(std::string_view text);
// Parses text or throws tovo::Error carrying the parser's message.
Json parseJsonOrThrow(std::string_view text);

// Integral floating values (40.0) become integers so they print as 40, the way a browser
// reads them back. Applied by the dump functions; exposed for comparisons in tests.
void normalizeNumbers(Json& j);

// Typed accessors that never throw: a missing key or a value of another type gives the fallback.
double numberOr(const Json& j, std::string_view key, double fallback);
std::optional<double> numberOpt(const Json& j, std::string_view key);
std::string stringOr(const Json& j, std::string_view key, std::string_view fallback = "");
std::optional<std::string> stringOpt(const Json& j, std::string_view key);
bool boolOr(const Json& j, std::string_view key, bool fallback);
// The member, or a null Json when absent (or j is not an object).
const Json& memberOr(const Json& j, std::string_view key);
bool hasMember(const Json& j, std::string_view key);
// A present value that is neither null nor absent.
bool isSet(const Json& j, std::string_view key);

// A finite number member (NaN and infinities read as absent).
std::optional<double> finiteNumberOpt(const Json& j, std::string_view key);
// The string members of an array (anything else is skipped); empty for a non-array.
std::vector<std::string> stringList(const Json& j);
// The value, or JSON null when there is none.
template <typename T> Json orNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The one way a number read from a record becomes an integer: nullopt when it is not finite or
// does not fit in T (so no conversion can be undefined behaviour); a fraction is cut toward zero.
template <typename T> std::optional<T> toInteger(double value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (!std::isfinite(value)) return std::nullopt;
  const double whole = std::trunc(value);
  // 2^digits is exactly representable and is the first value past T's maximum.
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double lowest = std::is_signed_v<T> ? -limit : 0.0;
  if (whole < lowest || whole >= limit) return std::nullopt;
  return static_cast<T>(whole);
}
// A JSON value as an integer of type T: nullopt for anything but a number that fits.
template <typename T> std::optional<T> integerOf(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (std::is_unsigned_v<T> && n < 0) return std::nullopt;
    if constexpr (std::is_signed_v<T>) {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
    }
    if (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::nullopt;
    return static_cast<T>(n);
  }
  if (value.is_number_float()) return toInteger<T>(value.get<double>());
  return std::nullopt;
}
// The member as an integer, or the fallback when it is absent, not a number or out of range.
template <typename T> T integerOr(const Json& j, std::string_view key, T fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  return it == j.end() ? fallback : integerOf<T>(*it).value_or(fallback);
}

// JS-like number formatting: 40 -> "40", 0.5 -> "0.5", NaN -> "NaN".
std::string formatNumber(double value);
// A fixed number of decimals, ties rounded away from zero (2.345 -> "2.35", 0.125 -> "0.13"), the
// way the reports print credits and percentages. Not-finite values print as formatNumber does.
std::string formatFixed(double value, int decimals);

} // namespace tovo
