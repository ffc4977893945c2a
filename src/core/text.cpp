/*
 * Byte-level UTF-8 helpers and small string utilities. Each code-point operation decodes through
 * decodeAt, which turns every malformed, truncated, overlong or surrogate sequence into U+FFFD
 * while consuming one byte, and appendUtf8 encodes code points back. Because of this, decodeUtf8,
 * mapCase, sanitizeUtf8 and the trim functions all treat bad input the same way. Case mapping
 * handles ASCII inline and uses a lazily created C.UTF-8 locale above it. charCount, firstChars,
 * lastChars and padEnd count code points only by skipping continuation bytes.
 */
#include "core/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace tovo {

namespace {

// Tab through CR, space, no-break space, the Unicode space separators (U+2000–U+200A via the
// default branch), line and paragraph separators, and U+FEFF.
bool isTrimSpace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
  case 0xFEFF:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one code point at s[i]; returns its byte length (1 for an invalid byte, cp = U+FFFD).
size_t decodeAt(std::string_view s, size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len = 0;
  char32_t min = 0;
  // The lead byte gives the length and its payload bits, and min is the smallest value that needs
  // that length. A stray continuation byte or a lead byte of F8 or above falls to the else branch.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  // A sequence cut off by the end of the string consumes only its lead byte, so the bytes after it
  // are decoded on their own.
  if (i + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    // Returning 1 leaves the offending byte for the next call, so C3 41 decodes to U+FFFD and then
    // 'A'.
    if ((b & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and UTF-16 surrogates. Example: C0 80 decodes to
  // 0, which is below min 0x80, so it becomes U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

locale_t utf8Locale() {
  // Created on the first call and reused afterwards. If newlocale fails, the null result is kept
  // and the case mappers leave non-ASCII code points unchanged.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

// Each input code point yields exactly one output code point, and each invalid byte yields one
// three-byte U+FFFD, so the reserve is only a first guess.
template <typename Fn> std::string mapCase(std::string_view s, Fn fn) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decodeAt(s, i, cp);
    appendUtf8(out, fn(cp));
    i += n;
  }
  return out;
}

} // namespace

// The length is chosen by range. Example: U+00E9 is below 0x800, so it is written as 0xC0|3 = C3,
// then 0x80|0x29 = A9.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  // The byte count is an upper bound on the code point count, so this reserve is never exceeded.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += decodeAt(s, i, cp);
    out.push_back(cp);
  }
  return out;
}

std::string encodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s)
    appendUtf8(out, c);
  return out;
}

std::string trimStart(std::string_view s) {
  size_t i = 0;
  // Invalid bytes decode to U+FFFD, which is not a trim space, so trimming stops at them.
  while (i < s.size()) {
    char32_t cp;
    const size_t n = decodeAt(s, i, cp);
    if (!isTrimSpace(cp)) break;
    i += n;
  }
  return std::string(s.substr(i));
}

std::string trimEnd(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the previous code point.
    size_t start = end - 1;
    // Steps back over at most three continuation bytes to a lead byte. For a string ending in E3
    // 80 80 (U+3000), start lands two bytes before end - 1.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4)
      --start;
    char32_t cp;
    const size_t n = decodeAt(s, start, cp);
    // If the decoded sequence does not end exactly at end, the bytes there are not one valid code
    // point, and trimming stops rather than removing part of them.
    if (start + n != end || !isTrimSpace(cp)) break;
    end = start;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) {
  return trimEnd(trimStart(s));
}

std::string toLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string toLower(std::string_view s) {
  locale_t loc = utf8Locale();
  return mapCase(s, [loc](char32_t c) -> char32_t {
    // ASCII is mapped here so it works even when the locale could not be created.
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if (!loc) return c;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
  });
}

std::string toUpper(std::string_view s) {
  locale_t loc = utf8Locale();
  return mapCase(s, [loc](char32_t c) -> char32_t {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (!loc) return c;
    return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), loc));
  });
}

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the string's length, so a prefix longer than s simply compares unequal.
  return s.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view s, std::string_view suffix) {
  // The size check is needed because s.size() - suffix.size() would wrap around and make substr
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view needle) {
  // An empty needle is found at 0, so it always gives true; containsAny behaves the same way.
  return s.find(needle) != std::string_view::npos;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (s.find(n) != std::string_view::npos) return true;
  return false;
}

namespace {

bool isWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Every byte of 0x80 or more counts as part of a word, so any non-ASCII text next to word is
  // treated as joined to it.
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

// Characters that join words into one path, file name or identifier.
bool isJoiner(char c) {
  return c == '/' || c == '\\' || c == '.' || c == '-';
}

} // namespace

bool containsWord(std::string_view s, std::string_view word) {
  if (word.empty()) return false;
  // Tries each occurrence in turn, restarting one byte after the last, so overlapping ones are
  // checked too. Example: "model" in "src/model.rs" fails on the '/' to its left; in "the model."
  // the final '.' has nothing after it, so it is accepted.
  for (size_t pos = s.find(word); pos != std::string_view::npos; pos = s.find(word, pos + 1)) {
    const size_t end = pos + word.size();
    // Left: a word character, a path separator, or "." / "-" right after a word character.
    bool leftOk = true;
    if (pos > 0) {
      const char before = s[pos - 1];
      if (isWordByte(before) || before == '/' || before == '\\')
        leftOk = false;
      else if ((before == '.' || before == '-') && pos > 1 && isWordByte(s[pos - 2]))
        leftOk = false;
    }
    // Right: a word character, a path separator, or a joiner followed by a word character ("."
    // ending a sentence is a boundary, ".rs" is not).
    bool rightOk = true;
    if (end < s.size()) {
      const char after = s[end];
      if (isWordByte(after) || after == '/' || after == '\\')
        rightOk = false;
      else if (isJoiner(after) && end + 1 < s.size() && isWordByte(s[end + 1]))
        rightOk = false;
    }
    if (leftOk && rightOk) return true;
  }
  return false;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty from returns s unchanged, since find would otherwise match at every position.
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Resuming after the inserted text keeps a replacement that contains from from being
    // rescanned, so replacing "a" with "aa" ends.
    pos += to.size();
  }
  return s;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // With an empty sep the whole string becomes one piece. Otherwise n separators give n + 1
  // pieces: ",a," gives ["", "a", ""], and an empty s gives [""].
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string> splitLines(std::string_view s) {
  std::vector<std::string> lines = split(s, "\n");
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.pop_back();
  return lines;
}

std::vector<std::string> nonEmptyLines(std::string_view s) {
  std::vector<std::string> out;
  for (auto& line : splitLines(s))
    if (!line.empty()) out.push_back(std::move(line));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decodeAt(s, i, cp);
    // decodeAt reports errors only as U+FFFD, so a U+FFFD counts as valid only when the input
    // itself holds that character's own encoding EF BF BD.
    if (cp == 0xFFFD && !(n == 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += n;
  }
  return true;
}

std::string sanitizeUtf8(std::string_view s) {
  // Valid input is returned as it is; otherwise each invalid byte becomes its own U+FFFD, so a
  // lone C3 at the end becomes EF BF BD.
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = decodeAt(s, i, cp);
    appendUtf8(out, cp);
    i += n;
  }
  return out;
}

size_t charCount(std::string_view s) {
  size_t count = 0;
  // Counts every byte that is not of the form 10xxxxxx, so each invalid lead byte counts as one
  // character and stray continuation bytes count as none.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string firstChars(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts at the lead byte of code point n + 1. Example: n = 1 on "éa" (C3 A9 61) returns the
      // first two bytes; n = 0 returns "" and a shorter string comes back whole.
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

std::string lastChars(std::string_view s, size_t n) {
  if (n == 0) return {};
  size_t count = 0;
  for (size_t i = s.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80) {
      // Walking from the end, stops at the n-th lead byte found and returns everything from it
      // onward.
      if (++count == n) return std::string(s.substr(i - 1));
    }
  }
  return std::string(s);
}

std::string padEnd(std::string_view s, size_t width) {
  std::string out(s);
  const size_t len = charCount(s);
  // Width is counted in code points, not screen columns; a string already at or past width is
  // returned unchanged.
  if (len < width) out.append(width - len, ' ');
  return out;
}

} // namespace tovo
