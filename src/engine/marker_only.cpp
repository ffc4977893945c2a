#include "engine/quality.hpp"

#include "engine/shell_reader.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

// Whether a command did nothing but print fixed text. Agents wrap what they run in shells, chain
// it, pipe it, redirect it, substitute it and spell echo in many ways; a proof marker counts only
// when something else ran. The rule is compositional: a substitution, a process substitution, an
// eval or a shell's script counts for what it runs, so `echo $(echo M)` is as empty as `echo M`,
// and `echo $(pytest)` is not. A command this reader does not know runs something.

namespace tovo::engine {

namespace shell {

namespace {

std::string commandName(const Word& word) {
  const size_t slash = word.text.rfind('/');
  return slash == std::string::npos ? word.text : word.text.substr(slash + 1);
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

bool oneOf(const std::string& name, std::initializer_list<const char*> names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
}

bool isShell(const std::string& name) {
  return oneOf(name, {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "yash", "posh"});
}

bool isOption(const Word& word) {
  return !word.substituted && word.text.size() > 1 && word.text[0] == '-';
}

// A shell reading a script: from -c, or from the here-text that feeds it.
Verdict judgeShell(const SimpleCommand& cmd, const std::vector<Word>& args, int depth) {
  bool fromString = false;
  bool fromInput = false;
  size_t k = 0;
  while (k < args.size()) {
    const std::string& a = args[k].text;
    if (a == "--") {
      ++k;
      break;
    }
    if (args[k].substituted || a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    ++k;
    if (a[1] == '-') continue; // --login, --norc ...
    if (a.find('c', 1) != std::string::npos) fromString = true;
    if (a.find('s', 1) != std::string::npos) fromInput = true;
    if (a.back() == 'o' || a.back() == 'O') ++k; // "-euo pipefail": the option's name follows
  }
  if (fromString) return k < args.size() ? judgeScript(args[k].text, depth + 1).verdict : Verdict::Runs;
  if (k < args.size() && !fromInput) return Verdict::Runs; // a script file
  if (cmd.hereInput && !cmd.fileInput && !cmd.pipedIn) return judgeScript(cmd.hereText, depth + 1).verdict;
  return Verdict::Runs;
}

// Text tools that print what they read. Quiet when all they read is fixed text: the command
// before them in a pipe, a here-text or a quiet process substitution, never a file.
struct FilterRule {
  const char* name;
  const char* valueOptions; // short options that take a value
  bool operandsAreInput;    // tee and tr name outputs and character sets, not inputs
};

constexpr FilterRule kFilters[] = {
    {"cat", "", true},     {"head", "nc", true},      {"tail", "ncs", true},      {"sort", "kotST", true},
    {"uniq", "fsw", true}, {"cut", "bcfd", true},     {"rev", "", true},          {"wc", "", true},
    {"fold", "w", true},   {"grep", "emABCdD", true}, {"egrep", "emABCdD", true}, {"fgrep", "emABCdD", true},
    {"tee", "", false},    {"tr", "", false},
};

Verdict judgeFilter(const FilterRule& rule, const SimpleCommand& cmd, const std::vector<Word>& args) {
  const bool grep = std::string_view(rule.name).find("grep") != std::string_view::npos;
  bool patternGiven = false;
  bool optionsDone = false;
  std::vector<const Word*> inputs;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k].text;
    if (optionsDone || !isOption(args[k])) {
      if (grep && !patternGiven) {
        patternGiven = true; // the first operand is the pattern
        continue;
      }
      if (rule.operandsAreInput) inputs.push_back(&args[k]);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
    } else if (a.rfind("--", 0) == 0) {
      const std::string name = a.substr(2, a.find('=') - 2);
      // Options that read files or whole folders of their own.
      if (oneOf(name, {"files0-from", "file", "recursive", "dereference-recursive"})) return Verdict::Runs;
      if (name == "regexp") patternGiven = true;
      if (a.find('=') == std::string::npos &&
          oneOf(name, {"regexp", "max-count", "after-context", "before-context", "context", "lines", "bytes",
                       "key", "field-separator", "output", "fields", "delimiter", "characters", "width"}))
        ++k;
    } else {
      for (size_t j = 1; j < a.size(); ++j) {
        const char letter = a[j];
        if (grep && (letter == 'f' || letter == 'r' || letter == 'R')) return Verdict::Runs;
        if (std::string_view(rule.valueOptions).find(letter) == std::string_view::npos) continue;
        if (grep && letter == 'e') patternGiven = true;
        if (j + 1 == a.size()) ++k; // the value is the next word
        break;
      }
    }
  }
  bool readsInput = inputs.empty();
  for (const Word* input : inputs) {
    if (input->processSubstitution) continue;
    if (input->substituted || (input->text != "-" && input->text != "/dev/stdin")) return Verdict::Runs;
    readsInput = true;
  }
  if (readsInput && !((cmd.pipedIn || cmd.hereInput) && !cmd.fileInput)) return Verdict::Runs;
  return Verdict::Quiet;
}

bool isPython(const std::string& name) {
  if (name == "pypy" || name == "pypy3") return true;
  if (name.rfind("python", 0) != 0) return false;
  return std::all_of(name.begin() + 6, name.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::optional<ScriptLanguage> interpreterOf(const std::string& name) {
  if (isPython(name)) return ScriptLanguage::Python;
  if (name == "node" || name == "nodejs") return ScriptLanguage::JavaScript;
  if (name == "perl" || name.rfind("perl5", 0) == 0) return ScriptLanguage::Perl;
  if (name == "ruby") return ScriptLanguage::Ruby;
  if (oneOf(name, {"awk", "gawk", "mawk", "nawk"})) return ScriptLanguage::Awk;
  return std::nullopt;
}

// The program an interpreter runs, when it comes from the command line or a here-text: the code of
// -c or -e (every -e, for Perl and Ruby), awk's program operand. Nothing when it runs a script
// file, a module, or options this reader does not know.
std::optional<std::string> interpreterCode(ScriptLanguage language, const SimpleCommand& cmd,
                                           const std::vector<Word>& args) {
  std::optional<std::string> code;
  const auto addCode = [&](const std::string& part) {
    if (code)
      *code += "\n" + part;
    else
      code = part;
  };
  size_t k = 0;
  for (; k < args.size(); ++k) {
    const Word& arg = args[k];
    const std::string& a = arg.text;
    if (a == "--") {
      ++k;
      break;
    }
    if (!isOption(arg)) break;
    if (language == ScriptLanguage::JavaScript) {
      if (a == "-e" || a == "-p" || a == "--eval" || a == "--print" || a == "-pe" || a == "-ep") {
        if (++k >= args.size()) return std::nullopt;
        addCode(args[k].text);
        return code;
      }
      for (const char* form : {"--eval=", "--print="})
        if (a.rfind(form, 0) == 0) return a.substr(std::string_view(form).size());
      return std::nullopt;
    }
    if (a[1] == '-') return std::nullopt;
    // Letters that change nothing about what the code can do, then the one that takes the code.
    const char* flags = language == ScriptLanguage::Python ? "bBEIOqsSu"
                        : language == ScriptLanguage::Perl ? "lwWX0123456789"
                        : language == ScriptLanguage::Ruby ? "wW"
                                                           : "";
    const char* codeLetters = language == ScriptLanguage::Python ? "c"
                              : language == ScriptLanguage::Perl ? "eE"
                              : language == ScriptLanguage::Ruby ? "e"
                                                                 : "";
    const char* valueLetters = language == ScriptLanguage::Python ? "WX"
                               : language == ScriptLanguage::Awk  ? "Fv"
                                                                  : "";
    for (size_t j = 1; j < a.size(); ++j) {
      const char letter = a[j];
      const bool takesCode = std::string_view(codeLetters).find(letter) != std::string_view::npos;
      const bool takesValue = std::string_view(valueLetters).find(letter) != std::string_view::npos;
      if (takesCode || takesValue) {
        std::string value = a.substr(j + 1);
        if (value.empty()) {
          if (++k >= args.size()) return std::nullopt;
          value = args[k].text;
        }
        if (takesCode) addCode(value);
        // Python's code ends its options; what follows is the script's own arguments.
        if (takesCode && language == ScriptLanguage::Python) return code;
        break;
      }
      if (std::string_view(flags).find(letter) == std::string_view::npos) return std::nullopt;
    }
  }
  if (language == ScriptLanguage::Awk) {
    if (k >= args.size()) return std::nullopt;
    return args[k].text; // later operands are never read by a program of one BEGIN block
  }
  if (code) return code;
  // No code on the command line: a script file, or the program on standard input.
  if (k < args.size() && args[k].text != "-") return std::nullopt;
  if (cmd.hereInput && !cmd.fileInput && !cmd.pipedIn) return cmd.hereText;
  return std::nullopt;
}

// Words that only group, branch or loop: the command after them is what counts.
bool isReservedWord(const std::string& word) {
  return oneOf(word, {"{", "}", "!", "if", "then", "else", "elif", "fi", "do", "done", "while", "until"});
}

// A command that prints only fixed text or does nothing is quiet; a shell, an eval or an
// interpreter is as quiet as the code it runs.
Verdict judgeCommand(const SimpleCommand& cmd, int depth) {
  const std::vector<Word>& words = cmd.words;
  size_t k = 0;
  const auto name = [&](size_t i) { return words[i].substituted ? std::string() : commandName(words[i]); };
  while (k < words.size() && (isAssignment(words[k].text) || isReservedWord(words[k].text)))
    ++k;
  if (k < words.size() && words[k].text == "for") return Verdict::Quiet; // the list's words are read
  // Prefixes that run the command after them.
  while (k < words.size()) {
    const std::string prefix = name(k);
    if (prefix == "env") {
      ++k;
      while (k < words.size() && (isAssignment(words[k].text) || isOption(words[k]))) {
        const std::string& option = words[k].text;
        if (option == "-S" || option.rfind("--split-string", 0) == 0) return Verdict::Runs;
        ++k;
        if ((option == "-u" || option == "-C") && k < words.size()) ++k;
      }
    } else if (oneOf(prefix, {"command", "builtin", "exec", "nohup", "time", "stdbuf", "nice"})) {
      ++k;
      while (k < words.size() && isOption(words[k])) {
        const std::string& option = words[k].text;
        ++k;
        // Options whose value is the next word.
        if (option.size() == 2 && std::string_view("nfoie").find(option[1]) != std::string_view::npos &&
            prefix != "command" && prefix != "exec" && k < words.size())
          ++k;
      }
    } else if (prefix == "timeout") {
      ++k;
      while (k < words.size() && isOption(words[k])) {
        const std::string& option = words[k].text;
        ++k;
        if ((option == "-s" || option == "-k") && k < words.size()) ++k;
      }
      ++k; // the duration
    } else if (prefix == "busybox" || prefix == "toybox") {
      ++k; // the applet's name follows
    } else {
      break;
    }
  }
  if (k >= words.size()) return Verdict::Quiet;
  const std::string command = name(k);
  const std::vector<Word> args(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end());
  if (oneOf(command, {"true",  ":",      "false",   "echo",    "printf",   "yes",  "sleep",
                      "set",   "export", "unset",   "cd",      "shift",    "exit", "return",
                      "umask", "local",  "declare", "typeset", "readonly", "wait"}))
    return Verdict::Quiet;
  for (const FilterRule& rule : kFilters)
    if (command == rule.name) return judgeFilter(rule, cmd, args);
  if (isShell(command)) return judgeShell(cmd, args, depth);
  if (command == "eval") {
    std::string script;
    for (const Word& arg : args)
      script += (script.empty() ? "" : " ") + arg.text;
    return judgeScript(script, depth + 1).verdict;
  }
  if (const auto language = interpreterOf(command)) {
    const auto code = interpreterCode(*language, cmd, args);
    return code && codePrintsOnlyLiterals(*code, *language) ? Verdict::Quiet : Verdict::Runs;
  }
  return Verdict::Runs;
}

} // namespace

Verdict judgeCommands(const std::vector<SimpleCommand>& commands, int depth) {
  Verdict verdict = Verdict::Quiet;
  for (const SimpleCommand& cmd : commands) {
    verdict = worse(verdict, judgeCommand(cmd, depth));
    if (verdict == Verdict::Runs) break;
  }
  return verdict;
}

} // namespace shell

bool isMarkerOnlyCommand(std::string_view command) {
  const shell::ScriptVerdict judged = shell::judgeScript(command, 0);
  return judged.verdict == shell::Verdict::TooDeep ||
         (judged.verdict == shell::Verdict::Quiet && judged.sawCommand);
}

} // namespace tovo::engine
