#include "core/outside_text.hpp"

#include "core/text.hpp"

#include <vector>

namespace tovo {

namespace {

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Everything a terminal, a line reader or a browser may take for the end of a line.
bool isLineBreak(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Controls a terminal acts on, and the marks that reorder or hide text around them.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200B || (c >= 0x200E && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

bool startsEscape(char32_t c) {
  return c == 0x1B || c == 0x9B || c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F;
}

// The index just past an escape sequence that starts at `i` (ESC or a C1 introducer).
std::size_t skipEscape(const std::u32string& s, std::size_t i) {
  char32_t kind = s[i];
  ++i;
  if (kind == 0x1B) {
    if (i >= s.size()) return i;
    const char32_t next = s[i];
    if (next == '[') {
      kind = 0x9B;
    } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
      kind = 0x9D; // a string ended by BEL or ST
    } else {
      return i + 1; // a two-character sequence
    }
    ++i;
  }
  if (kind == 0x9B) {
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E))
      ++i;
    return i < s.size() ? i + 1 : i;
  }
  if (kind == 0x9D || kind == 0x90 || kind == 0x98 || kind == 0x9E || kind == 0x9F) {
    while (i < s.size()) {
      if (s[i] == 0x07 || s[i] == 0x9C) return i + 1;
      if (s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }
  return i;
}

// The lines of the text with escape sequences and control characters dropped (tabs kept); a
// carriage return before a line feed ends one line, not two.
std::vector<std::u32string> cleanLines(std::string_view text) {
  const std::u32string in = decodeUtf8(text);
  std::vector<std::u32string> lines(1);
  for (std::size_t i = 0; i < in.size();) {
    const char32_t c = in[i];
    if (startsEscape(c)) {
      i = skipEscape(in, i);
      continue;
    }
    ++i;
    if (isLineBreak(c)) {
      if (c == '\r' && i < in.size() && in[i] == '\n') ++i;
      lines.emplace_back();
      continue;
    }
    if (c != '\t' && isControl(c)) continue;
    lines.back().push_back(c);
  }
  return lines;
}

bool isBlank(const std::u32string& line) {
  for (const char32_t c : line)
    if (!isSpace(c)) return false;
  return true;
}

std::u32string trimmedAt(std::u32string line, bool start, bool end) {
  if (end)
    while (!line.empty() && isSpace(line.back()))
      line.pop_back();
  std::size_t first = 0;
  if (start)
    while (first < line.size() && isSpace(line[first]))
      ++first;
  return line.substr(first);
}

} // namespace

std::string terminalSafeText(std::string_view text, std::size_t maxChars) {
  std::u32string kept;
  bool pendingSpace = false;
  for (const std::u32string& line : cleanLines(text)) {
    pendingSpace = !kept.empty(); // a line break is white space too
    for (const char32_t c : line) {
      if (isSpace(c)) {
        pendingSpace = !kept.empty();
        continue;
      }
      if (pendingSpace) kept.push_back(' ');
      pendingSpace = false;
      kept.push_back(c);
    }
  }
  if (maxChars > 0 && kept.size() > maxChars) {
    kept.resize(maxChars - 1);
    while (!kept.empty() && kept.back() == ' ')
      kept.pop_back();
    kept.push_back(U'…');
  }
  return encodeUtf8(kept);
}

std::string oneLineText(std::string_view text) {
  const std::vector<std::u32string> lines = cleanLines(text);
  if (lines.size() == 1) return encodeUtf8(lines.front());
  std::u32string out;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::u32string line = trimmedAt(lines[k], k > 0, k + 1 < lines.size());
    if (line.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += line;
  }
  return encodeUtf8(out);
}

std::string indentedText(std::string_view text, std::string_view indent) {
  const std::vector<std::u32string> lines = cleanLines(text);
  std::size_t first = 0;
  std::size_t end = lines.size();
  while (first < end && isBlank(lines[first]))
    ++first;
  while (end > first && isBlank(lines[end - 1]))
    --end;
  std::string out;
  for (std::size_t k = first; k < end; ++k) {
    if (k > first) {
      out += '\n';
      if (isBlank(lines[k])) continue;
      out += indent;
    }
    out += encodeUtf8(lines[k]);
  }
  return out;
}

} // namespace tovo
