#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo {

// A compiled regular expression with ECMAScript meanings over UTF-8 text (PCRE2 in UTF mode):
// `\b`, `\w`, `\d` are ASCII-based as in JavaScript; `.` stops at CR and LF; `$` without the
// multiline flag matches only at the very end; `\uHHHH` escapes are understood.
// Flags are the JavaScript letters: "i" (case-insensitive), "m" (multiline), "s" (dot matches all).
// Compile once (a namespace-scope or function-local static); matching is thread-safe.
class Regex {
public:
  struct Match {
    size_t begin = 0; // byte offsets into the subject
    size_t end = 0;
    std::vector<std::optional<std::string>> groups; // groups[0] is the whole match
    const std::string& str() const { return *groups[0]; }
    // Capture group n, or "" when it did not take part.
    std::string group(size_t n) const;
    bool matched(size_t n) const { return n < groups.size() && groups[n].has_value(); }
  };

  Regex(std::string_view pattern, std::string_view flags = "");
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool test(std::string_view subject) const;
  std::optional<Match> search(std::string_view subject, size_t startOffset = 0) const;
  std::vector<Match> matchAll(std::string_view subject) const;
  // Replaces every match with the result of fn.
  std::string replace(std::string_view subject, const std::function<std::string(const Match&)>& fn) const;
  // Replaces every match with the literal text.
  std::string replace(std::string_view subject, std::string_view literal) const;
  // Splits like String#split with a regular expression (captures are not included).
  std::vector<std::string> split(std::string_view subject) const;
  const std::string& source() const { return m_source; }

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  std::string m_source;
};

} // namespace tovo
