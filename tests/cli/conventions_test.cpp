/*
 * Checks the command-line conventions of the built program and its shell completion scripts: the
 * version flags, per-command help, the bash completion offering exactly the flags help lists, the
 * zsh script parsing, where installation puts the scripts, and run-id completion offering only
 * runs in a status the command can act on. Completions are checked by running the real scripts in
 * bash or zsh subprocesses. helpFlags reads the Options section of `help <command>` output to
 * build the reference set of flags.
 */
#include "cli/command_help.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tovo;
using tovo::test::CleanEnvironment;
using tovo::test::runProgram;
using tovo::test::runTovo;
using tovo::test::TempDir;

namespace {

// Paths to the completion scripts in the source tree; the tests source these files directly rather
// than installed copies.
const std::string BASH_SCRIPT = std::string(TOVO_SOURCE_DIR) + "/completions/tovo-ai.bash";
const std::string ZSH_SCRIPT = std::string(TOVO_SOURCE_DIR) + "/completions/_tovo-ai";

// What the bash completion offers for the words typed so far (the last one is being completed).
std::set<std::string> bashCompletion(const std::vector<std::string>& words, const std::string& cwd = "") {
  // Builds a bash command that sources the script (passed as $0), sets COMP_WORDS and COMP_CWORD
  // as bash completion would, calls _tovo_ai, and prints COMPREPLY one entry per line.
  std::string line = "source \"$0\"; COMP_WORDS=(";
  for (const auto& w : words)
    line += "'" + w + "' ";
  line +=
      "); COMP_CWORD=" + std::to_string(words.size() - 1) + "; _tovo_ai; printf '%s\\n' \"${COMPREPLY[@]}\"";
  const auto r = runProgram("/bin/bash", {"-c", line, BASH_SCRIPT}, cwd);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // A set ignores order and duplicates, and blank lines are skipped, so an empty COMPREPLY gives
  // an empty set.
  std::set<std::string> offered;
  for (const auto& l : splitLines(r.out))
    if (!l.empty()) offered.insert(l);
  return offered;
}

// The flags listed under "Options:" of `help <command>`.
std::set<std::string> helpFlags(const std::string& help) {
  std::set<std::string> flags;
  // start + 10 skips the ten characters of "\nOptions:\n". A line "  --limit 10" yields "--limit",
  // the text from the dashes up to the first space.
  const size_t start = help.find("\nOptions:\n");
  if (start == std::string::npos) return flags;
  for (const auto& l : splitLines(help.substr(start + 10)))
    if (startsWith(l, "  --")) flags.insert(l.substr(2, l.find_first_of(" ", 2) - 2));
  return flags;
}

} // namespace

TEST(CommandLineConventions, VersionFlagsPrintNameAndVersion) {
  CleanEnvironment env;
  for (const char* flag : {"--version", "-V"}) {
    const auto r = runTovo({flag});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "tovo-ai 0.8.7\n");
    EXPECT_EQ(r.err, "");
  }
  const auto legacy = runProgram(std::string(TOVO_BINARY_DIR) + "/bin/fernwhisk", {"-V"});
  EXPECT_EQ(legacy.out, "tovo-ai 0.8.7\n");
}

TEST(CommandLineConventions, HelpForOneCommandPrintsItsUsageAndOptions) {
  CleanEnvironment env;
  const auto history = runTovo({"help", "history"});
  EXPECT_EQ(history.exitCode, 0);
  EXPECT_TRUE(startsWith(history.out, "Usage: tovo-ai history [--cwd <path>] [--limit 10] [--json]\n\n"))
      << history.out;
  // --refresh is listed under Options even though the usage line does not show it, and the
  // comparison is against the full set.
  EXPECT_EQ(helpFlags(history.out), (std::set<std::string>{"--cwd", "--limit", "--json", "--refresh"}));
  EXPECT_EQ(runTovo({"--help", "approve"}).out.substr(0, 22), "Usage: tovo-ai approve");

  // A word that names no command keeps the full help text.
  const auto full = runTovo({"help"});
  // "history extra" is one argument, so it names no command and the full help is printed.
  for (const char* other : {"frobnicate", "history extra"}) {
    const auto r = runTovo({"help", other});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, full.out) << other;
  }
}

TEST(CommandLineConventions, BashCompletionOffersWhatHelpLists) {
  const auto commands = bashCompletion({"tovo-ai", ""});
  for (const auto& name : cli::commandNames()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(commands.count(name));
    const auto help = runTovo({"help", name});
    const std::set<std::string> listed = helpFlags(help.out);
    // diagnostics and help complete words other than flags after their name; the lines below check
    // those separately.
    if (name == "diagnostics" || name == "help") continue;
    EXPECT_EQ(bashCompletion({"tovo-ai", name, "--"}), listed);
  }
  EXPECT_TRUE(commands.count("--version"));
  EXPECT_EQ(bashCompletion({"fernwhisk", "history", "--l"}), std::set<std::string>{"--limit"});
  EXPECT_EQ(bashCompletion({"tovo-ai", "usage", "--provider", "c"}),
            (std::set<std::string>{"codex", "claude"}));
  EXPECT_EQ(bashCompletion({"tovo-ai", "help", "hi"}), std::set<std::string>{"history"});
  EXPECT_EQ(bashCompletion({"tovo-ai", "diagnostics", ""}), (std::set<std::string>{"status", "on", "off"}));

  // Run ids come from the folder named by --cwd.
  TempDir project;
  // Run ids come from the .json file names under .fernwhisk/runs; the events file beside it adds
  // nothing.
  project.write(".fernwhisk/runs/0b7c-run.json", "{}\n");
  project.write(".fernwhisk/runs/0b7c-run.events.jsonl", "");
  EXPECT_EQ(bashCompletion({"tovo-ai", "handoff", "--cwd", project.path(), "--run-id", ""}),
            std::set<std::string>{"0b7c-run"});
}

TEST(CommandLineConventions, ZshCompletionIsValidZsh) {
  // Skips when zsh is not found. zsh -n parses the script without running it.
  if (runProgram("/bin/sh", {"-c", "command -v zsh"}).exitCode != 0) GTEST_SKIP() << "zsh is not installed";
  const auto r = runProgram("/bin/sh", {"-c", "exec zsh -n \"$0\"", ZSH_SCRIPT});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(startsWith(*readFile(ZSH_SCRIPT), "#compdef tovo-ai fernwhisk\n"));
}

TEST(CommandLineConventions, CompletionScriptsInstallWhereShellsLook) {
  TempDir prefix;
  // Installs only the completions component into a temporary prefix; the same bash script must
  // land under both program names.
  const auto r =
      runProgram("/bin/sh", {"-c", "exec cmake --install \"$0\" --component completions --prefix \"$1\"",
                             TOVO_BINARY_DIR, prefix.path()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string bash = *readFile(BASH_SCRIPT);
  EXPECT_EQ(readFile(prefix.path() + "/share/bash-completion/completions/tovo-ai"), bash);
  EXPECT_EQ(readFile(prefix.path() + "/share/bash-completion/completions/fernwhisk"), bash);
  EXPECT_EQ(readFile(prefix.path() + "/share/zsh/site-functions/_tovo-ai"), readFile(ZSH_SCRIPT));
}

TEST(CommandLineConventions, CompletionOffersShortFlagsAndOnlyRunsTheCommandCanActOn) {
  const auto top = bashCompletion({"tovo-ai", "-"});
  for (const char* flag : {"-h", "-V", "--help", "--version"})
    EXPECT_TRUE(top.count(flag)) << flag;
  EXPECT_EQ(bashCompletion({"tovo-ai", "forecast", "-h"}), std::set<std::string>{"-h"});
  EXPECT_TRUE(bashCompletion({"tovo-ai", "doctor", "--"}).count("--json"));

  TempDir project;
  // Every saved run carries pause.status "paused" whatever its top-level status, so completion has
  // to filter by the top-level status.
  const auto save = [&](const std::string& id, const std::string& status) {
    project.write(".fernwhisk/runs/" + id + ".json",
                  dumpPretty(Json{{"runId", id}, {"status", status}, {"pause", {{"status", "paused"}}}}) +
                      "\n");
  };
  save("forecast-a", "awaiting_approval");
  save("paused-b", "paused");
  save("left-running-c", "running");
  save("done-d", "complete");
  const auto runIds = [&](const std::string& command) {
    return bashCompletion({"tovo-ai", command, "--cwd", project.path(), "--run-id", ""});
  };
  // approve offers only forecasts awaiting approval, resume offers paused and running runs, and
  // handoff offers every run.
  EXPECT_EQ(runIds("approve"), std::set<std::string>{"forecast-a"});
  EXPECT_EQ(runIds("resume"), (std::set<std::string>{"paused-b", "left-running-c"}));
  EXPECT_EQ(runIds("handoff"), (std::set<std::string>{"forecast-a", "paused-b", "left-running-c", "done-d"}));
}

TEST(CommandLineConventions, ZshCompletionOffersOnlyRunsTheCommandCanActOn) {
  if (runProgram("/bin/sh", {"-c", "command -v zsh"}).exitCode != 0) GTEST_SKIP() << "zsh is not installed";
  TempDir project;
  project.write(".fernwhisk/runs/forecast-a.json", "{\n  \"status\": \"awaiting_approval\"\n}\n");
  project.write(".fernwhisk/runs/paused-b.json", "{\n  \"status\": \"paused\"\n}\n");
  // The completion's run-id helper with compadd standing in for the completion system.
  const std::string script = "source \"$0\" 2>/dev/null; compadd() { shift; print -l -- ${(P)1}; }; "
                             "CURRENT=5; for c in approve resume handoff; do "
                             "words=($c --cwd \"$1\" --run-id ''); print -- \"[$c]\"; _tovo_ai_run_ids; done";
  const auto r = runProgram(
      "/bin/sh", {"-c", "exec zsh -f -c \"$0\" \"$1\" \"$2\"", script, ZSH_SCRIPT, project.path()});
  EXPECT_EQ(r.out, "[approve]\nforecast-a\n[resume]\npaused-b\n[handoff]\nforecast-a\npaused-b\n") << r.err;
}
