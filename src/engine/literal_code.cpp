#include "engine/quality.hpp"

#include <algorithm>
#include <initializer_list>

// Interpreter one-liners an agent may print its proof marker with: `python3 -c 'print("M")'`,
// `node -e 'console.log("M")'`. The code is read as tokens and passes only when every name in it
// is one that prints (print, console.log, sys.stdout.write ...) and everything else is a literal
// or harmless punctuation. Anything else (another name, an interpolating string, brackets where a
// language can build a call out of them) means the code may run something, so it proves as much
// as any command.

namespace tovo::engine {

namespace {

struct LanguageRules {
  std::initializer_list<const char*> names;
  std::string_view quotes;
  std::string_view punctuation;
};

// JavaScript gets no brackets: out of [] () + and literals alone it can reach Function and run
// anything. Perl and Ruby get no braces, sigils or backquotes.
const LanguageRules& rulesFor(ScriptLanguage language) {
  static const LanguageRules python{{"print", "sep", "end", "flush", "file", "True", "False", "None",
                                     "import", "sys", "stdout", "stderr", "write", "exit", "pass"},
                                    "'\"",
                                    "(),;.+*=[]"};
  static const LanguageRules javascript{
      {"console", "log", "info", "warn", "error", "debug", "process", "stdout", "stderr", "write", "exit"},
      "'\"`",
      "(),;.+"};
  static const LanguageRules perl{{"print", "say", "printf", "STDOUT", "STDERR", "exit"}, "'\"", "(),;.+"};
  static const LanguageRules ruby{
      {"puts", "print", "p", "$stdout", "$stderr", "STDOUT", "STDERR", "write", "flush", "exit"},
      "'\"",
      "(),;.+"};
  static const LanguageRules awk{{"BEGIN", "print", "printf", "exit"}, "\"", "{}(),;"};
  switch (language) {
  case ScriptLanguage::Python:
    return python;
  case ScriptLanguage::JavaScript:
    return javascript;
  case ScriptLanguage::Perl:
    return perl;
  case ScriptLanguage::Ruby:
    return ruby;
  case ScriptLanguage::Awk:
    break;
  }
  return awk;
}

bool isNameStart(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isNameChar(char c) {
  return isNameStart(c) || (c >= '0' && c <= '9');
}

// Python's string prefixes: r, b, u and f in either case, at most two of them.
bool isPythonStringPrefix(std::string_view name) {
  return name.size() <= 2 && std::all_of(name.begin(), name.end(), [](char c) {
           return std::string_view("rRbBuUfF").find(c) != std::string_view::npos;
         });
}

// At an opening quote: moves past the string. False when it is unterminated or its content is
// code the language runs (interpolation).
bool readString(std::string_view code, size_t& i, ScriptLanguage language, bool formatted) {
  const char quote = code[i];
  size_t j = i + 1;
  while (j < code.size() && code[j] != quote)
    j += code[j] == '\\' ? 2 : 1;
  if (j >= code.size()) return false;
  const std::string_view content = code.substr(i + 1, j - i - 1);
  i = j + 1;
  const auto has = [&](std::string_view what) {
    return content.find_first_of(what) != std::string_view::npos;
  };
  switch (language) {
  case ScriptLanguage::Python:
    return !(formatted && has("{"));
  case ScriptLanguage::JavaScript:
    return !(quote == '`' && content.find("${") != std::string_view::npos);
  case ScriptLanguage::Perl:
    return !(quote == '"' && has("$@"));
  case ScriptLanguage::Ruby:
    return !(quote == '"' && has("#"));
  case ScriptLanguage::Awk:
    break;
  }
  return true;
}

} // namespace

bool codePrintsOnlyLiterals(std::string_view code, ScriptLanguage language) {
  const LanguageRules& rules = rulesFor(language);
  std::vector<std::string_view> tokens; // names and punctuation, a string as "\""
  size_t i = 0;
  while (i < code.size()) {
    const char c = code[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (isNameStart(c) || (language == ScriptLanguage::Ruby && c == '$')) {
      size_t j = i + 1;
      while (j < code.size() && isNameChar(code[j]))
        ++j;
      const std::string_view name = code.substr(i, j - i);
      if (language == ScriptLanguage::Python && j < code.size() && (code[j] == '\'' || code[j] == '"') &&
          isPythonStringPrefix(name)) {
        const bool formatted = name.find_first_of("fF") != std::string_view::npos;
        i = j;
        if (!readString(code, i, language, formatted)) return false;
        tokens.push_back("\"");
        continue;
      }
      if (std::none_of(rules.names.begin(), rules.names.end(), [&](const char* n) { return name == n; }))
        return false;
      tokens.push_back(name);
      i = j;
    } else if (c >= '0' && c <= '9') {
      while (i < code.size() && (isNameChar(code[i]) || code[i] == '.'))
        ++i;
    } else if (rules.quotes.find(c) != std::string_view::npos) {
      if (!readString(code, i, language, false)) return false;
      tokens.push_back("\"");
    } else if (rules.punctuation.find(c) != std::string_view::npos) {
      tokens.push_back(code.substr(i, 1));
      ++i;
    } else {
      return false;
    }
  }
  if (language != ScriptLanguage::Awk) return true;
  // Only a BEGIN block never reads the input or the files named after the program.
  const auto count = [&](std::string_view t) { return std::count(tokens.begin(), tokens.end(), t); };
  return tokens.size() >= 3 && tokens[0] == "BEGIN" && tokens[1] == "{" && tokens.back() == "}" &&
         count("BEGIN") == 1 && count("{") == 1 && count("}") == 1;
}

} // namespace tovo::engine
