#pragma once

// The shell side of the marker-only rule: a command read the way a POSIX shell reads it, as far
// as telling what it runs matters. Quotes, escapes, the separators ; && || | & and line breaks,
// redirections, here-strings and here-documents, and the substitutions $( ), ` `, $(( )), <( )
// and >( ). A substitution is judged where it is met, by what it runs; the rules for each
// command (marker_only.cpp) judge what is left.

#include <string>
#include <string_view>
#include <vector>

namespace tovo::engine::shell {

// Substitutions and re-read scripts nest at most this deep. The text comes from an agent: a
// command nested deeper is not read further and proves nothing.
constexpr int kMaxDepth = 8;

// Stands in a word for the text a substitution printed: never a command name, never an option.
constexpr char kSubstituted = '\x01';

// Worst first: one part that runs makes the whole command run; one part nested too deep to read
// makes a command that runs nothing else unreadable, which proves nothing either.
enum class Verdict { Quiet, TooDeep, Runs };

inline Verdict worse(Verdict a, Verdict b) {
  return static_cast<int>(a) > static_cast<int>(b) ? a : b;
}

struct Word {
  std::string text;                 // quotes removed; a substitution left kSubstituted
  bool substituted = false;         // part of it is what a substitution printed
  bool processSubstitution = false; // the whole word is one <( ) or >( )
};

struct SimpleCommand {
  std::vector<Word> words;
  bool pipedIn = false;   // reads what the command before printed
  bool hereInput = false; // a here-string or here-document feeds it
  bool fileInput = false; // "<" from a file
  std::string hereText;   // what the here-strings and here-documents hold
};

struct ScriptVerdict {
  Verdict verdict = Verdict::Quiet;
  bool sawCommand = false; // the script holds at least one command
};

// Reads the script and judges its commands; depth counts the substitutions and re-read scripts
// around it.
ScriptVerdict judgeScript(std::string_view script, int depth);
// The rules for each command, applied to every command read (marker_only.cpp).
Verdict judgeCommands(const std::vector<SimpleCommand>& commands, int depth);

} // namespace tovo::engine::shell
