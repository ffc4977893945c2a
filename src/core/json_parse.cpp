#include "core/json.hpp"

#include "core/errors.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

// A JSON reader of our own instead of the library's: agents and servers send text such as a lone
// surrogate escape or 1e400 that is valid JSON but refused there, and deeply nested input must
// end in a clear error instead of a stack overflow in the recursive copy and dump code. It reads
// iteratively, so its own depth is bounded only by JSON_MAX_DEPTH, and duplicate keys cost a hash
// lookup instead of a scan of the object.

namespace tovo {

namespace {

using Object = Json::object_t;
using Members = std::vector<std::pair<const std::string, Json>>;

// Objects up to this size find a repeated key by scanning; larger ones keep an index.
constexpr size_t kScanLimit = 16;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

void appendUtf8Point(std::string& out, std::uint32_t cp) {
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

constexpr std::uint32_t kReplacement = 0xFFFD;

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
size_t utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0; // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

struct Frame {
  Json* container;
  std::unique_ptr<std::unordered_map<std::string, size_t>> keys; // objects past kScanLimit
};

class Reader {
public:
  explicit Reader(std::string_view text) : m_s(text) {}

  JsonParse run() {
    JsonParse result;
    Json root;
    if (m_s.size() >= 3 && m_s.substr(0, 3) == "\xEF\xBB\xBF") m_i = 3; // a byte order mark
    if (parseDocument(root)) {
      result.value = std::move(root);
    } else {
      result.error = m_error;
      result.tooDeep = m_tooDeep;
    }
    return result;
  }

private:
  std::string_view m_s;
  size_t m_i = 0;
  std::string m_error;
  bool m_tooDeep = false;
  std::vector<Frame> m_stack;

  bool fail(const std::string& what) {
    if (m_error.empty()) m_error = what + " at byte " + std::to_string(m_i);
    return false;
  }

  void skipSpace() {
    while (m_i < m_s.size() && isSpace(m_s[m_i]))
      ++m_i;
  }

  bool atEnd() const { return m_i >= m_s.size(); }
  char peek() const { return m_s[m_i]; }

  bool parseDocument(Json& root) {
    Json* slot = &root;
    while (true) {
      // A value goes into `slot`.
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      const char c = peek();
      if (c == '{' || c == '[') {
        if (m_stack.size() >= JSON_MAX_DEPTH) {
          m_tooDeep = true;
          return fail("JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels");
        }
        ++m_i;
        *slot = c == '{' ? Json::object() : Json::array();
        m_stack.push_back(Frame{slot, nullptr});
        skipSpace();
        if (!atEnd() && peek() == (c == '{' ? '}' : ']')) {
          ++m_i;
          m_stack.pop_back();
        } else {
          slot = c == '{' ? memberSlot() : elementSlot();
          if (!slot) return false;
          continue;
        }
      } else if (!parseScalar(*slot)) {
        return false;
      }
      // After a value: close containers or move to the next slot.
      slot = nullptr;
      while (!m_stack.empty()) {
        skipSpace();
        if (atEnd()) return fail("unexpected end of input");
        const bool isObject = m_stack.back().container->is_object();
        const char d = peek();
        if (d == ',') {
          ++m_i;
          slot = isObject ? memberSlot() : elementSlot();
          if (!slot) return false;
          break;
        }
        if (d == (isObject ? '}' : ']')) {
          ++m_i;
          m_stack.pop_back();
          continue;
        }
        return fail(isObject ? "expected ',' or '}'" : "expected ',' or ']'");
      }
      if (!slot) break;
    }
    skipSpace();
    if (!atEnd()) return fail("unexpected text after the JSON value");
    return true;
  }

  Json* elementSlot() {
    auto& array = m_stack.back().container->get_ref<Json::array_t&>();
    array.emplace_back();
    return &array.back();
  }

  // Reads `"key" :` and gives the member's value slot; a repeated key gives its earlier slot
  // (the last value wins, as in every common reader).
  Json* memberSlot() {
    skipSpace();
    if (atEnd() || peek() != '"') {
      fail("expected a member name");
      return nullptr;
    }
    std::string key;
    if (!parseString(key)) return nullptr;
    skipSpace();
    if (atEnd() || peek() != ':') {
      fail("expected ':'");
      return nullptr;
    }
    ++m_i;
    Frame& frame = m_stack.back();
    Members& members = frame.container->get_ref<Object&>();
    if (frame.keys) {
      auto [it, inserted] = frame.keys->emplace(key, members.size());
      if (!inserted) return &members[it->second].second;
    } else {
      for (auto& member : members)
        if (member.first == key) return &member.second;
      if (members.size() >= kScanLimit) {
        frame.keys = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t k = 0; k < members.size(); ++k)
          frame.keys->emplace(members[k].first, k);
        frame.keys->emplace(key, members.size());
      }
    }
    members.emplace_back(std::move(key), Json());
    return &members.back().second;
  }

  bool literal(std::string_view word) {
    if (m_s.substr(m_i, word.size()) != word) return fail("unexpected character");
    m_i += word.size();
    return true;
  }

  bool parseScalar(Json& out) {
    const char c = peek();
    if (c == '"') {
      std::string text;
      if (!parseString(text)) return false;
      out = std::move(text);
      return true;
    }
    if (c == 't') {
      out = true;
      return literal("true");
    }
    if (c == 'f') {
      out = false;
      return literal("false");
    }
    if (c == 'n') {
      out = nullptr;
      return literal("null");
    }
    if (c == '-' || isDigit(c)) return parseNumber(out);
    return fail("unexpected character");
  }

  bool parseNumber(Json& out) {
    const size_t start = m_i;
    const bool negative = peek() == '-';
    if (negative) ++m_i;
    if (atEnd() || !isDigit(peek())) return fail("malformed number");
    if (peek() == '0') {
      ++m_i;
    } else {
      while (!atEnd() && isDigit(peek()))
        ++m_i;
    }
    bool integral = true;
    if (!atEnd() && peek() == '.') {
      integral = false;
      ++m_i;
      if (atEnd() || !isDigit(peek())) return fail("malformed number");
      while (!atEnd() && isDigit(peek()))
        ++m_i;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++m_i;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++m_i;
      if (atEnd() || !isDigit(peek())) return fail("malformed number");
      while (!atEnd() && isDigit(peek()))
        ++m_i;
    }
    const std::string token(m_s.substr(start, m_i - start));
    if (integral) {
      errno = 0;
      char* end = nullptr;
      if (negative) {
        const long long v = std::strtoll(token.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::int64_t>(v);
          return true;
        }
      } else {
        const unsigned long long v = std::strtoull(token.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::uint64_t>(v);
          return true;
        }
      }
    }
    // Beyond the range of a double the value is kept as the largest finite one of its sign (and
    // a tiny one as zero), so every record stays printable; readers clamp it as they clamp any
    // other out-of-range figure.
    double v = std::strtod(token.c_str(), nullptr);
    if (std::isinf(v)) v = std::copysign(DBL_MAX, v);
    out = v;
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (m_s.size() - m_i < 4) return fail("malformed \\u escape");
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = m_s[m_i + static_cast<size_t>(k)];
      cp <<= 4;
      if (h >= '0' && h <= '9')
        cp |= static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f')
        cp |= static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F')
        cp |= static_cast<std::uint32_t>(h - 'A' + 10);
      else
        return fail("malformed \\u escape");
    }
    m_i += 4;
    return true;
  }

  // At the opening quote. A lone surrogate escape is valid JSON but no character: it becomes
  // U+FFFD, as do bytes that are not UTF-8.
  bool parseString(std::string& out) {
    ++m_i;
    while (true) {
      const size_t runStart = m_i;
      while (m_i < m_s.size()) {
        const auto u = static_cast<unsigned char>(m_s[m_i]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++m_i;
      }
      out.append(m_s.substr(runStart, m_i - runStart));
      if (atEnd()) return fail("unterminated string");
      const auto u = static_cast<unsigned char>(peek());
      if (u == '"') {
        ++m_i;
        return true;
      }
      if (u < 0x20) return fail("control character in string");
      if (u >= 0x80) {
        const size_t n = utf8Length(m_s, m_i);
        if (n == 0) {
          appendUtf8Point(out, kReplacement);
          ++m_i;
        } else {
          out.append(m_s.substr(m_i, n));
          m_i += n;
        }
        continue;
      }
      // A backslash escape.
      ++m_i;
      if (atEnd()) return fail("unterminated string");
      const char e = peek();
      ++m_i;
      switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '/':
        out.push_back('/');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate pairs only with a following low surrogate escape.
          if (m_s.size() - m_i >= 6 && m_s[m_i] == '\\' && m_s[m_i + 1] == 'u') {
            const size_t save = m_i;
            m_i += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              appendUtf8Point(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
              break;
            }
            m_i = save; // the next escape is read on its own
          }
          appendUtf8Point(out, kReplacement);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          appendUtf8Point(out, kReplacement);
        } else {
          appendUtf8Point(out, cp);
        }
        break;
      }
      default:
        --m_i;
        return fail("unknown escape in string");
      }
    }
  }
};

} // namespace

JsonParse parseJsonDetailed(std::string_view text) {
  return Reader(text).run();
}

std::optional<Json> parseJsonText(std::string_view text) {
  return Reader(text).run().value;
}

Json parseJsonOrThrow(std::string_view text) {
  JsonParse parsed = Reader(text).run();
  if (!parsed.value) throw Error(parsed.tooDeep ? parsed.error : "JSON parse error: " + parsed.error);
  return std::move(*parsed.value);
}

} // namespace tovo
