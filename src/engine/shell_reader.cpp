#include "engine/shell_reader.hpp"

#include <algorithm>

namespace tovo::engine::shell {

namespace {

Verdict expansionsIn(std::string_view text, int depth);

struct PendingHereDoc {
  std::string delimiter;
  bool stripTabs = false;
  bool quoted = false;
  size_t command = 0; // index of the command it feeds
};

// A text to read, with where each parenthesis closes, so that telling "$(( ))" from "$( ( ) )"
// costs one look-up instead of a scan that hostile input could make quadratic.
struct Source {
  explicit Source(std::string_view text) : s(text) {
    if (text.find("$((") == std::string_view::npos) return;
    closeOf.assign(text.size(), std::string_view::npos);
    std::vector<size_t> open;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '(') {
        open.push_back(i);
      } else if (text[i] == ')' && !open.empty()) {
        closeOf[open.back()] = i;
        open.pop_back();
      }
    }
  }

  std::string_view s;
  std::vector<size_t> closeOf; // empty when the text holds no "$(("
};

// Reads simple commands until the end, or for a $( ) body until its closing parenthesis. A
// substitution met on the way is judged there; when it does not stay quiet, reading stops and
// verdict() says why.
class ShellReader {
public:
  ShellReader(const Source& source, size_t start, int depth, bool nested)
      : m_source(source), m_s(source.s), m_i(start), m_depth(depth), m_nested(nested) {}

  std::vector<SimpleCommand> read() {
    while (m_verdict == Verdict::Quiet) {
      skipBlanks();
      if (atEnd()) break;
      const char c = m_s[m_i];
      if (c == '\n') {
        ++m_i;
        endCommand();
        if (!readHereDocs()) break;
      } else if (c == ')' && m_nested && m_parens == 0) {
        ++m_i; // the end of the $( ) body
        break;
      } else if ((c == '<' || c == '>') && next() == '(') {
        if (!processSubstitution()) break;
      } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
        if (c == '&' && next() == '>') {
          if (!redirection()) break;
          continue;
        }
        ++m_i;
        bool pipe = c == '|';
        if ((c == '&' || c == '|' || c == ';') && !atEnd() &&
            (m_s[m_i] == c || (c == '|' && m_s[m_i] == '&'))) {
          pipe = c == '|' && m_s[m_i] == '&';
          ++m_i;
        }
        if (m_nested && c == '(') ++m_parens;
        if (m_nested && c == ')') --m_parens;
        endCommand();
        // A parenthesis between a pipe and its reader keeps the pipe.
        if (c != '(' && c != ')') m_pipePending = pipe;
      } else if (c == '#') {
        while (!atEnd() && m_s[m_i] != '\n')
          ++m_i;
      } else if (c == '<' || c == '>') {
        if (!redirection()) break;
      } else {
        Word word;
        if (!readWord(word)) break;
        // "2>&1": digits right before a redirection name a descriptor, not a word.
        const bool descriptor =
            !word.text.empty() && !atEnd() && (m_s[m_i] == '<' || m_s[m_i] == '>') &&
            std::all_of(word.text.begin(), word.text.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (!descriptor) m_current.words.push_back(std::move(word));
      }
    }
    if (m_verdict == Verdict::Quiet) endCommand();
    return std::move(m_commands);
  }

  Verdict verdict() const { return m_verdict; }
  size_t position() const { return m_i; }

private:
  const Source& m_source;
  std::string_view m_s;
  size_t m_i = 0;
  int m_depth = 0;
  bool m_nested = false;
  int m_parens = 0; // open subshells inside a $( ) body
  bool m_pipePending = false;
  Verdict m_verdict = Verdict::Quiet;
  SimpleCommand m_current;
  std::vector<SimpleCommand> m_commands;
  std::vector<PendingHereDoc> m_hereDocs;

  bool atEnd() const { return m_i >= m_s.size(); }
  char next() const { return m_i + 1 < m_s.size() ? m_s[m_i + 1] : '\0'; }

  bool stop(Verdict verdict) {
    m_verdict = worse(m_verdict, verdict);
    return m_verdict == Verdict::Quiet;
  }

  void skipBlanks() {
    while (!atEnd()) {
      const char c = m_s[m_i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++m_i;
      } else if (c == '\\' && next() == '\n') {
        m_i += 2; // a continued line
      } else {
        break;
      }
    }
  }

  void endCommand() {
    if (m_current.words.empty() && !m_current.hereInput && !m_current.fileInput) return;
    m_current.pipedIn = m_pipePending;
    m_pipePending = false;
    m_commands.push_back(std::move(m_current));
    m_current = SimpleCommand{};
  }

  static bool endsWord(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
           c == '>' || c == '(' || c == ')';
  }

  // At "$(" (or "$(("): judges the substitution and leaves its stand-in in the word.
  bool dollarParen(Word& out) {
    if (m_depth >= kMaxDepth) return stop(Verdict::TooDeep);
    size_t end = 0;
    if (m_i + 2 < m_s.size() && m_s[m_i + 2] == '(' && arithmeticEnd(m_i + 3, end)) {
      // Arithmetic runs nothing but the substitutions inside it.
      if (!stop(expansionsIn(m_s.substr(m_i + 3, end - 2 - (m_i + 3)), m_depth + 1))) return false;
      m_i = end;
    } else {
      ShellReader body(m_source, m_i + 2, m_depth + 1, true);
      const auto commands = body.read();
      if (!stop(body.verdict()) || !stop(judgeCommands(commands, m_depth + 1))) return false;
      m_i = body.position();
    }
    out.text.push_back(kSubstituted);
    out.substituted = true;
    return true;
  }

  // From just after "$((": where the matching "))" ends, when there is one. "$((cmd) ...)" is a
  // subshell inside a command substitution.
  bool arithmeticEnd(size_t from, size_t& end) const {
    if (m_source.closeOf.empty()) return false;
    const size_t close = m_source.closeOf[from - 1];
    if (close == std::string_view::npos || close + 1 >= m_s.size() || m_s[close + 1] != ')') return false;
    end = close + 2;
    return true;
  }

  // At a backquote: judges the old-style substitution up to its closing backquote.
  bool backquote(Word& out, bool inDoubleQuotes) {
    std::string body;
    size_t j = m_i + 1;
    for (; j < m_s.size() && m_s[j] != '`'; ++j) {
      if (m_s[j] == '\\' && j + 1 < m_s.size()) {
        const char e = m_s[j + 1];
        if (e == '`' || e == '\\' || e == '$' || (inDoubleQuotes && e == '"')) {
          body.push_back(e);
          ++j;
          continue;
        }
      }
      body.push_back(m_s[j]);
    }
    m_i = std::min(m_s.size(), j + 1);
    if (!stop(judgeScript(body, m_depth + 1).verdict)) return false;
    out.text.push_back(kSubstituted);
    out.substituted = true;
    return true;
  }

  // One word with its quotes removed. False when it holds a substitution that does not stay quiet.
  bool readWord(Word& out, bool* quoted = nullptr) {
    while (!atEnd() && !endsWord(m_s[m_i])) {
      const char c = m_s[m_i];
      if (c == '\'') {
        if (quoted) *quoted = true;
        const size_t close = m_s.find('\'', m_i + 1);
        const size_t end = close == std::string_view::npos ? m_s.size() : close;
        out.text.append(m_s.substr(m_i + 1, end - m_i - 1));
        m_i = end == m_s.size() ? end : end + 1;
      } else if (c == '"') {
        if (quoted) *quoted = true;
        ++m_i;
        while (!atEnd() && m_s[m_i] != '"') {
          const char d = m_s[m_i];
          if (d == '`') {
            if (!backquote(out, true)) return false;
            continue;
          }
          if (d == '$' && next() == '(') {
            if (!dollarParen(out)) return false;
            continue;
          }
          if (d == '\\' && m_i + 1 < m_s.size()) {
            const char e = m_s[m_i + 1];
            if (e == '"' || e == '\\' || e == '$' || e == '`') {
              out.text.push_back(e);
              m_i += 2;
              continue;
            }
            if (e == '\n') {
              m_i += 2;
              continue;
            }
          }
          out.text.push_back(d);
          ++m_i;
        }
        if (!atEnd()) ++m_i;
      } else if (c == '$' && next() == '\'') {
        // $'...' with backslash escapes; what they stand for does not matter here.
        if (quoted) *quoted = true;
        m_i += 2;
        while (!atEnd() && m_s[m_i] != '\'') {
          if (m_s[m_i] == '\\' && m_i + 1 < m_s.size()) ++m_i;
          out.text.push_back(m_s[m_i]);
          ++m_i;
        }
        if (!atEnd()) ++m_i;
      } else if (c == '`') {
        if (!backquote(out, false)) return false;
      } else if (c == '$' && next() == '(') {
        if (!dollarParen(out)) return false;
      } else if (c == '\\') {
        if (quoted) *quoted = true;
        if (m_i + 1 < m_s.size() && m_s[m_i + 1] != '\n') out.text.push_back(m_s[m_i + 1]);
        m_i = std::min(m_s.size(), m_i + 2);
      } else {
        out.text.push_back(c);
        ++m_i;
      }
    }
    return true;
  }

  // At "<(" or ">(": a word that names a pipe from or into the commands inside.
  bool processSubstitution() {
    if (m_depth >= kMaxDepth) return stop(Verdict::TooDeep);
    ShellReader body(m_source, m_i + 2, m_depth + 1, true);
    // Inside ">( )" the first command reads what the command outside writes into it.
    body.m_pipePending = m_s[m_i] == '>';
    const auto commands = body.read();
    if (!stop(body.verdict()) || !stop(judgeCommands(commands, m_depth + 1))) return false;
    m_i = body.position();
    Word word;
    word.text.push_back(kSubstituted);
    word.substituted = true;
    word.processSubstitution = true;
    m_current.words.push_back(std::move(word));
    return true;
  }

  // At "<", ">" or "&>". False when its target holds a substitution that does not stay quiet.
  bool redirection() {
    std::string op;
    const auto take = [&](char c) {
      if (atEnd() || m_s[m_i] != c) return false;
      op.push_back(c);
      ++m_i;
      return true;
    };
    take('&');
    if (take('<')) {
      if (take('<')) {
        if (!take('<')) take('-');
      } else if (!take('&')) {
        take('>');
      }
    } else if (take('>')) {
      if (!take('>') && !take('&')) take('|');
    }
    skipBlanks();
    Word target;
    bool quoted = false;
    if (!atEnd() && (m_s[m_i] == '<' || m_s[m_i] == '>') && next() == '(') {
      // "< <(cmd)": input from a process substitution.
      if (m_depth >= kMaxDepth) return stop(Verdict::TooDeep);
      ShellReader body(m_source, m_i + 2, m_depth + 1, true);
      const auto commands = body.read();
      if (!stop(body.verdict()) || !stop(judgeCommands(commands, m_depth + 1))) return false;
      m_i = body.position();
      if (op == "<") m_current.hereInput = true; // fixed text, like a here-string
      return true;
    }
    if (!readWord(target, &quoted)) return false;
    if (op == "<<<") {
      m_current.hereInput = true;
      m_current.hereText += target.text + "\n";
    } else if (op == "<<" || op == "<<-") {
      m_current.hereInput = true;
      m_hereDocs.push_back({target.text, op == "<<-", quoted, m_commands.size()});
    } else if (op == "<" || op == "<>") {
      m_current.fileInput = true;
    }
    return true;
  }

  // After a line break: the bodies of the here-documents opened on that line.
  bool readHereDocs() {
    for (const PendingHereDoc& doc : m_hereDocs) {
      std::string body;
      while (!atEnd()) {
        size_t end = m_s.find('\n', m_i);
        if (end == std::string_view::npos) end = m_s.size();
        std::string_view line = m_s.substr(m_i, end - m_i);
        m_i = std::min(m_s.size(), end + 1);
        if (doc.stripTabs)
          while (!line.empty() && line.front() == '\t')
            line.remove_prefix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == doc.delimiter) break;
        body.append(line);
        body.push_back('\n');
      }
      if (!doc.quoted && !stop(expansionsIn(body, m_depth))) return false;
      if (doc.command < m_commands.size()) m_commands[doc.command].hereText += body;
    }
    m_hereDocs.clear();
    return true;
  }

  friend Verdict expansionsIn(std::string_view text, int depth);
};

// The substitutions in text the shell expands but does not split into commands: a here-document
// with an unquoted delimiter, or the inside of $(( )).
Verdict expansionsIn(std::string_view text, int depth) {
  const Source source(text);
  ShellReader reader(source, 0, depth, false);
  Word ignored;
  while (!reader.atEnd()) {
    const char c = reader.m_s[reader.m_i];
    if (c == '\\') {
      reader.m_i += 2;
    } else if (c == '`') {
      if (!reader.backquote(ignored, false)) break;
    } else if (c == '$' && reader.next() == '(') {
      if (!reader.dollarParen(ignored)) break;
    } else {
      ++reader.m_i;
    }
  }
  return reader.verdict();
}

} // namespace

ScriptVerdict judgeScript(std::string_view script, int depth) {
  if (depth > kMaxDepth) return {Verdict::TooDeep, true};
  const Source source(script);
  ShellReader reader(source, 0, depth, false);
  const auto commands = reader.read();
  if (reader.verdict() != Verdict::Quiet) return {reader.verdict(), true};
  return {judgeCommands(commands, depth), !commands.empty()};
}

} // namespace tovo::engine::shell
