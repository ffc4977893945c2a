#include "agents/failure_kind.hpp"

#include "core/text.hpp"

#include <algorithm>

namespace tovo::agents {

namespace {

constexpr Spelling<FailureKind> kSpellings[] = {
    {FailureKind::UsageLimit, "usage_limit"},
    {FailureKind::Auth, "auth"},
    {FailureKind::EffortUnavailable, "effort_unavailable"},
    {FailureKind::ModelUnavailable, "model_unavailable"},
    {FailureKind::RateLimit, "rate_limit"},
    {FailureKind::WorkspaceUntrusted, "workspace_untrusted"},
    {FailureKind::CliInvocation, "cli_invocation"},
    {FailureKind::Permissions, "permissions"},
    {FailureKind::Other, "other"},
};

bool isWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u >= 0x80;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Not inside a word, a path or a dotted or hyphenated name: "x/rate limit" and "a.model" start none.
bool startsWord(std::string_view text, size_t pos) {
  if (pos == 0) return true;
  const char before = text[pos - 1];
  if (isWordByte(before) || before == '/' || before == '\\') return false;
  return !((before == '.' || before == '-') && pos > 1 && isWordByte(text[pos - 2]));
}

// The length of `phrase` read at `pos`, its spaces matching a run of blanks or one hyphen or
// underscore; 0 when it is not there.
size_t phraseAt(std::string_view text, size_t pos, std::string_view phrase) {
  size_t i = pos;
  for (const char c : phrase) {
    if (i >= text.size()) return 0;
    if (c != ' ') {
      if (text[i] != c) return 0;
      ++i;
    } else if (text[i] == '-' || text[i] == '_') {
      ++i;
    } else {
      if (!isBlank(text[i])) return 0;
      while (i < text.size() && isBlank(text[i]))
        ++i;
    }
  }
  return i - pos;
}

// The rest of the word after a match ends in a path or a file name: "rate-limits.md", "models/x".
bool endsInPath(std::string_view text, size_t end) {
  for (size_t i = end; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' || c == '\\') return true;
    if (c == '.') return i + 1 < text.size() && isWordByte(text[i + 1]);
    if (!isWordByte(c) && c != '-') return false;
  }
  return false;
}

bool isNumber(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

bool mentions(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  if (isNumber(phrase)) return containsWord(text, phrase);
  for (size_t pos = text.find(phrase.front()); pos != std::string_view::npos;
       pos = text.find(phrase.front(), pos + 1)) {
    if (!startsWord(text, pos)) continue;
    if (const size_t length = phraseAt(text, pos, phrase); length && !endsInPath(text, pos + length))
      return true;
  }
  return false;
}

bool mentionsAny(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return mentions(text, p); });
}

SpellingTable<FailureKind> spellings(FailureKind) {
  return kSpellings;
}

std::string_view toString(FailureKind kind) {
  return spellingOf(kind);
}

} // namespace tovo::agents
