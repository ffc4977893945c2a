#include "engine/quality.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// Whether a command did nothing but print fixed text. Agents wrap what they run in shells, chain
// it, redirect it and spell echo in many ways; a proof marker counts only when something else
// ran. The command is read the way a POSIX shell reads it, as far as that matters here: quotes,
// escapes, the separators ; && || | & and line breaks, redirections, here-strings and
// here-documents. Anything that would run a command of its own (command substitution, process
// substitution) means the text is not marker-only.

namespace tovo::engine {

namespace {

constexpr int kMaxWrapperDepth = 8;

struct SimpleCommand {
  std::vector<std::string> words;
  bool hereInput = false; // a here-string or here-document feeds it
  bool fileInput = false; // "<" from a file
};

struct PendingHereDoc {
  std::string delimiter;
  bool stripTabs = false;
  bool quoted = false;
};

// nullopt: the text runs something by itself (a substitution), whatever its commands are.
class ShellReader {
public:
  explicit ShellReader(std::string_view text) : m_s(text) {}

  std::optional<std::vector<SimpleCommand>> read() {
    while (true) {
      skipBlanks();
      if (atEnd()) break;
      const char c = m_s[m_i];
      if (c == '\n') {
        ++m_i;
        endCommand();
        if (!readHereDocs()) return std::nullopt;
      } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')') {
        if (c == '&' && next() == '>') {
          if (!redirection()) return std::nullopt;
          continue;
        }
        ++m_i;
        if ((c == '&' || c == '|' || c == ';') && !atEnd() &&
            (m_s[m_i] == c || (c == '|' && m_s[m_i] == '&')))
          ++m_i;
        endCommand();
      } else if (c == '#') {
        while (!atEnd() && m_s[m_i] != '\n')
          ++m_i;
      } else if (c == '<' || c == '>') {
        if (!redirection()) return std::nullopt;
      } else {
        std::string word;
        if (!readWord(word)) return std::nullopt;
        // "2>&1": digits right before a redirection name a descriptor, not a word.
        const bool descriptor =
            !word.empty() && !atEnd() && (m_s[m_i] == '<' || m_s[m_i] == '>') &&
            std::all_of(word.begin(), word.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (!descriptor) m_current.words.push_back(std::move(word));
      }
    }
    endCommand();
    return std::move(m_commands);
  }

private:
  std::string_view m_s;
  size_t m_i = 0;
  SimpleCommand m_current;
  std::vector<SimpleCommand> m_commands;
  std::vector<PendingHereDoc> m_hereDocs;

  bool atEnd() const { return m_i >= m_s.size(); }
  char next() const { return m_i + 1 < m_s.size() ? m_s[m_i + 1] : '\0'; }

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
    if (!m_current.words.empty() || m_current.hereInput || m_current.fileInput)
      m_commands.push_back(std::move(m_current));
    m_current = SimpleCommand{};
  }

  static bool endsWord(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
           c == '>' || c == '(' || c == ')';
  }

  // One word with its quotes removed. False when it holds a command substitution.
  bool readWord(std::string& out, bool* quoted = nullptr) {
    while (!atEnd() && !endsWord(m_s[m_i])) {
      const char c = m_s[m_i];
      if (c == '\'') {
        if (quoted) *quoted = true;
        const size_t close = m_s.find('\'', m_i + 1);
        const size_t end = close == std::string_view::npos ? m_s.size() : close;
        out.append(m_s.substr(m_i + 1, end - m_i - 1));
        m_i = end == m_s.size() ? end : end + 1;
      } else if (c == '"') {
        if (quoted) *quoted = true;
        ++m_i;
        while (!atEnd() && m_s[m_i] != '"') {
          const char d = m_s[m_i];
          if (d == '`' || (d == '$' && next() == '(')) return false;
          if (d == '\\' && m_i + 1 < m_s.size()) {
            const char e = m_s[m_i + 1];
            if (e == '"' || e == '\\' || e == '$' || e == '`') {
              out.push_back(e);
              m_i += 2;
              continue;
            }
            if (e == '\n') {
              m_i += 2;
              continue;
            }
          }
          out.push_back(d);
          ++m_i;
        }
        if (!atEnd()) ++m_i;
      } else if (c == '$' && next() == '\'') {
        // $'...' with backslash escapes; what they stand for does not matter here.
        if (quoted) *quoted = true;
        m_i += 2;
        while (!atEnd() && m_s[m_i] != '\'') {
          if (m_s[m_i] == '\\' && m_i + 1 < m_s.size()) ++m_i;
          out.push_back(m_s[m_i]);
          ++m_i;
        }
        if (!atEnd()) ++m_i;
      } else if (c == '`' || (c == '$' && next() == '(')) {
        return false;
      } else if (c == '\\') {
        if (quoted) *quoted = true;
        if (m_i + 1 < m_s.size() && m_s[m_i + 1] != '\n') out.push_back(m_s[m_i + 1]);
        m_i = std::min(m_s.size(), m_i + 2);
      } else {
        out.push_back(c);
        ++m_i;
      }
    }
    return true;
  }

  // At "<", ">" or "&>". False when it is a process substitution or its target runs something.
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
    if (!atEnd() && m_s[m_i] == '(') return false; // <(...) and >(...) run a command
    skipBlanks();
    std::string target;
    bool quoted = false;
    if (!readWord(target, &quoted)) return false;
    if (op == "<<<") {
      m_current.hereInput = true;
    } else if (op == "<<" || op == "<<-") {
      m_current.hereInput = true;
      m_hereDocs.push_back({target, op == "<<-", quoted});
    } else if (op == "<" || op == "<>") {
      m_current.fileInput = true;
    }
    return true;
  }

  // After a line break: the bodies of the here-documents opened on that line.
  bool readHereDocs() {
    for (const PendingHereDoc& doc : m_hereDocs) {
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
        if (!doc.quoted &&
            (line.find('`') != std::string_view::npos || line.find("$(") != std::string_view::npos))
          return false;
      }
    }
    m_hereDocs.clear();
    return true;
  }
};

std::string commandName(const std::string& word) {
  const size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

bool isAssignment(const std::string& word) {
  const size_t eq = word.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  for (size_t k = 0; k < eq; ++k) {
    const char c = word[k];
    const bool ok =
        c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (k > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool isShell(const std::string& name) {
  static const char* kShells[] = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "yash", "posh"};
  return std::any_of(std::begin(kShells), std::end(kShells), [&](const char* s) { return name == s; });
}

enum class Verdict { Quiet, Runs };

struct ScriptVerdict {
  Verdict verdict = Verdict::Quiet;
  bool sawCommand = false; // the script holds at least one command
};

ScriptVerdict judgeScript(std::string_view script, int depth);

// A command that prints only fixed text or does nothing is quiet; a shell running a script is as
// quiet as its script.
Verdict judgeCommand(const SimpleCommand& cmd, int depth) {
  std::vector<std::string> words = cmd.words;
  auto front = words.begin();
  const auto skipWhile = [&](auto pred) {
    while (front != words.end() && pred(*front))
      ++front;
  };
  skipWhile([](const std::string& w) { return isAssignment(w) || w == "{" || w == "}" || w == "!"; });
  // Prefixes that run the command after them: env, command, builtin, exec, nohup.
  while (front != words.end()) {
    const std::string name = commandName(*front);
    if (name == "env") {
      ++front;
      while (front != words.end() && (isAssignment(*front) || (front->size() > 1 && (*front)[0] == '-'))) {
        const bool takesValue = *front == "-u" || *front == "-C" || *front == "-S";
        ++front;
        if (takesValue && front != words.end()) ++front;
      }
    } else if (name == "command" || name == "builtin" || name == "exec" || name == "nohup") {
      ++front;
      while (front != words.end() && front->size() > 1 && (*front)[0] == '-')
        ++front;
    } else {
      break;
    }
  }
  if (front == words.end()) return Verdict::Quiet;
  const std::string name = commandName(*front);
  const std::vector<std::string> args(front + 1, words.end());
  if (name == "true" || name == ":" || name == "false" || name == "echo" || name == "printf")
    return Verdict::Quiet;
  if (name == "cat") {
    const bool onlyOptions =
        std::all_of(args.begin(), args.end(), [](const std::string& a) { return !a.empty() && a[0] == '-'; });
    return cmd.hereInput && !cmd.fileInput && onlyOptions ? Verdict::Quiet : Verdict::Runs;
  }
  if (isShell(name) && depth < kMaxWrapperDepth) {
    bool scriptMode = false;
    size_t k = 0;
    while (k < args.size()) {
      const std::string& a = args[k];
      if (a == "--") {
        ++k;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (a == "-o" || a == "+o" || a == "-O" || a == "+O") {
        k += 2;
        continue;
      }
      if (a[1] != '-' && a.find('c', 1) != std::string::npos) scriptMode = true;
      ++k;
    }
    if (scriptMode && k < args.size()) return judgeScript(args[k], depth + 1).verdict;
  }
  return Verdict::Runs;
}

ScriptVerdict judgeScript(std::string_view script, int depth) {
  const auto commands = ShellReader(script).read();
  if (!commands) return {Verdict::Runs, false};
  for (const SimpleCommand& cmd : *commands)
    if (judgeCommand(cmd, depth) == Verdict::Runs) return {Verdict::Runs, true};
  return {Verdict::Quiet, !commands->empty()};
}

} // namespace

bool isMarkerOnlyCommand(std::string_view command) {
  const ScriptVerdict judged = judgeScript(command, 0);
  return judged.verdict == Verdict::Quiet && judged.sawCommand;
}

} // namespace tovo::engine
