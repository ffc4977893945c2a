/*
 * Wraps PCRE2 so a pattern is compiled once and then run over UTF-8 subjects with JavaScript-style
 * flags and results. The constructor turns flag letters into compile options, compiles under a
 * short-lived compile context and then tries JIT compilation. search runs one match from an offset
 * and copies each capture into a Match. matchAll repeats search from the end of each match, and
 * replace and split are both built on matchAll, so all three share its rule for stepping past
 * empty matches.
 */
#include "core/regex.hpp"

#include "core/errors.hpp"

// PCRE2 needs a code unit width before its header is included; 8 maps the generic names such as
// pcre2_compile to the byte-oriented UTF-8 variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <new>

namespace tovo {

namespace {

// Owners of PCRE2's handles: each is freed on every path, a failed match included.
struct Pcre2Free {
  // One functor overloaded per handle type lets all three unique_ptr aliases share a single
  // stateless deleter.
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
  void operator()(pcre2_compile_context* context) const noexcept { pcre2_compile_context_free(context); }
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using Pcre2Code = std::unique_ptr<pcre2_code, Pcre2Free>;
using Pcre2CompileContext = std::unique_ptr<pcre2_compile_context, Pcre2Free>;
using Pcre2MatchData = std::unique_ptr<pcre2_match_data, Pcre2Free>;

} // namespace

// Keeps PCRE2 types out of the header; jit only records whether JIT compilation succeeded.
struct Regex::Impl {
  Pcre2Code code;
  bool jit = false;
};

std::string Regex::Match::group(size_t n) const {
  // An out-of-range n and a group that did not take part both give an empty string, the same as an
  // empty capture; matched() is what tells them apart.
  return n < groups.size() && groups[n] ? *groups[n] : std::string();
}

Regex::Regex(std::string_view pattern, std::string_view flags) : m_impl(new Impl), m_source(pattern) {
  // MATCH_INVALID_UTF lets subjects hold invalid UTF-8 without a match error, and DOLLAR_ENDONLY
  // stops $ from matching before a final newline.
  uint32_t options = PCRE2_UTF | PCRE2_ALT_BSUX | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  // 'g' and 'u' are accepted and ignored, since repeated matching comes from matchAll and UTF mode
  // is always on; any other letter, such as 'y', throws at construction.
  for (char f : flags) {
    if (f == 'i')
      options |= PCRE2_CASELESS;
    else if (f == 'm')
      options |= PCRE2_MULTILINE;
    else if (f == 's')
      options |= PCRE2_DOTALL;
    else if (f == 'g' || f == 'u')
      continue;
    else
      throw Error("Unsupported regular expression flag: " + std::string(1, f));
  }
  // The compile context is needed only while compiling, so it is freed when the constructor
  // returns, whether or not compilation succeeded.
  const Pcre2CompileContext ctx(pcre2_compile_context_create(nullptr));
  if (!ctx) throw std::bad_alloc();
  // CR, LF and CRLF all count as line endings, which matters for ^ and $ in multiline mode and for
  // where dot stops.
  pcre2_set_newline(ctx.get(), PCRE2_NEWLINE_ANYCRLF);
  pcre2_set_compile_extra_options(ctx.get(), PCRE2_EXTRA_ALT_BSUX);
  int err = 0;
  PCRE2_SIZE errOffset = 0;
  m_impl->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &err, &errOffset, ctx.get()));
  // On failure err holds the PCRE2 error code; its message is copied into a fixed 256-unit buffer.
  if (!m_impl->code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    throw Error("Invalid regular expression /" + std::string(pattern) +
                "/: " + reinterpret_cast<const char*>(buf));
  }
  // A failed JIT compile is not an error, because the interpreter can still run the pattern.
  m_impl->jit = pcre2_jit_compile(m_impl->code.get(), PCRE2_JIT_COMPLETE) == 0;
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t startOffset) const {
  // An offset past the end counts as no match, while an offset equal to the size still lets an
  // empty match at the very end be found.
  if (startOffset > subject.size()) return std::nullopt;
  // Match data sized from the pattern has room for every capture group.
  const Pcre2MatchData md(pcre2_match_data_create_from_pattern(m_impl->code.get(), nullptr));
  const int rc = pcre2_match(m_impl->code.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                             startOffset, 0, md.get(), nullptr);
  // Only NOMATCH counts as an ordinary miss; every other negative code, such as a hit match limit,
  // becomes an exception.
  if (rc < 0) {
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    throw Error("Regular expression match failed (" + std::to_string(rc) + ")");
  }
  // rc is one more than the highest group that matched, so any group numbered rc or above stays
  // unset. Example: (a)(b)? on "a" gives rc 2 and capture count 2, so groups is ["a", "a",
  // nullopt].
  uint32_t count = 0;
  pcre2_pattern_info(m_impl->code.get(), PCRE2_INFO_CAPTURECOUNT, &count);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
  Match m;
  m.begin = ov[0];
  m.end = ov[1];
  m.groups.resize(count + 1);
  for (uint32_t g = 0; g <= count; ++g) {
    if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET) {
      m.groups[g] = std::string(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
    }
  }
  return m;
}

bool Regex::test(std::string_view subject) const {
  return search(subject).has_value();
}

std::vector<Regex::Match> Regex::matchAll(std::string_view subject) const {
  std::vector<Match> out;
  size_t offset = 0;
  // The offset may equal the size, so an empty match at the end of the subject is still collected.
  while (offset <= subject.size()) {
    auto m = search(subject, offset);
    if (!m) break;
    size_t next = m->end;
    // Without this step an empty match would be found again at the same offset forever. For "é"
    // (C3 A9), an empty match at 0 moves past the continuation byte and resumes at 2.
    if (m->end == m->begin) {
      // Empty match: step over one whole code point.
      next = m->end + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80)
        ++next;
    }
    out.push_back(std::move(*m));
    offset = next;
  }
  return out;
}

std::string Regex::replace(std::string_view subject,
                           const std::function<std::string(const Match&)>& fn) const {
  std::string out;
  size_t last = 0;
  // Matches arrive in increasing order without overlapping, so m.begin is never below last, and
  // the text between matches is copied unchanged.
  for (const Match& m : matchAll(subject)) {
    out.append(subject.substr(last, m.begin - last));
    out += fn(m);
    last = m.end;
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view literal) const {
  return replace(subject, [&](const Match&) { return std::string(literal); });
}

std::vector<std::string> Regex::split(std::string_view subject) const {
  std::vector<std::string> out;
  size_t last = 0;
  for (const Match& m : matchAll(subject)) {
    // Empty matches at the very start or end give no piece. Example: "ab" split on an empty
    // pattern matches at 0, 1 and 2; 0 and 2 are skipped, giving "a" and then the tail "b".
    if (m.end == m.begin && (m.begin == 0 || m.begin >= subject.size())) continue;
    out.emplace_back(subject.substr(last, m.begin - last));
    last = m.end;
  }
  out.emplace_back(subject.substr(last));
  return out;
}

} // namespace tovo
