/*
 * Keeps one help entry per command (usage line, one-line summary, option rows) in a single table
 * and answers every help request from it. commandNames lists the entries' names in table order.
 * printCommandHelp looks one entry up by name and prints it with its flags padded into one column.
 * printVersion prints the program name and version. Options that several commands share are named
 * constants, so each entry reuses the same wording. The table is built once, on first use.
 */
#include "cli/command_help.hpp"

#include "core/version.hpp"

#include <algorithm>

namespace tovo::cli {

namespace {

// One row of the Options list: the flag as typed on the left, its explanation on the right.
struct Option {
  const char* flag;
  const char* text;
};

// A command's help entry; an empty `options` list prints no Options heading at all.
struct CommandHelp {
  const char* name;
  const char* usage;
  const char* summary;
  std::vector<Option> options;
};

// Options that several commands share, worded once.
constexpr Option CWD{"--cwd <path>", "project folder (default: the working directory)"};
// Three wordings of --cwd exist because the commands differ on whether the folder is required and
// what it defaults to.
constexpr Option CWD_REQUIRED{"--cwd <path>", "project folder (required)"};
constexpr Option CWD_OBJECTIVE{"--cwd <path>",
                               "project folder (default: a new workspace Tovo makes for the objective)"};
constexpr Option PROVIDER{"--provider codex|claude", "coding agent to use (default: settings, else codex)"};
constexpr Option RUN_ID{"--run-id <id>", "the run to act on"};
constexpr Option REFRESH{"--refresh", "check the remote model catalogue first, even if checked today"};
constexpr Option PAUSE_OVER{"--pause-over-forecast",
                            "pause before the next turn once spend passes the approved forecast"};
constexpr Option JSON_OUT{"--json", "print one JSON document instead of the report"};
constexpr Option BUDGET{"--budget <credits>",
                        "pause when the run's estimated spend reaches this many credits"};
constexpr Option BUDGET_WARN{"--budget-warn <percent>", "warn at this share of the budget (default 75)"};
constexpr Option WAIT{"--wait",
                      "when capacity runs short, wait for the reset (Ctrl-C stops waiting), then continue"};
constexpr Option WAIT_WINDOWS{"--wait-windows <n>", "how many resets --wait waits through (default 1)"};

// A function-local static, built once on first call and kept for the whole process. Its order is
// the order commandNames returns.
const std::vector<CommandHelp>& commands() {
  static const std::vector<CommandHelp> table = {
      {"forecast",
       "tovo-ai forecast [--cwd <path>] [--provider codex|claude] <objective>",
       "Analyses an objective and prints its forecast and run id; nothing is executed.",
       {CWD_OBJECTIVE, PROVIDER, JSON_OUT, REFRESH}},
      {"go",
       "tovo-ai go [--cwd <path>] [--provider codex|claude] <objective>",
       "The same as forecast.",
       {CWD_OBJECTIVE, PROVIDER, JSON_OUT, REFRESH}},
      {"approve",
       "tovo-ai approve --cwd <path> --run-id <id> [--force-capacity]",
       "Runs a forecast that awaits approval.",
       {CWD_REQUIRED,
        RUN_ID,
        {"--force-capacity", "approve although the forecast is unlikely to fit the allowance"},
        PAUSE_OVER,
        WAIT,
        WAIT_WINDOWS,
        PROVIDER,
        BUDGET,
        BUDGET_WARN,
        REFRESH}},
      {"resume",
       "tovo-ai resume --cwd <path> [--run-id <id>]",
       "Continues a paused or interrupted job (the latest one without --run-id).",
       {CWD_REQUIRED,
        RUN_ID,
        PAUSE_OVER,
        WAIT,
        WAIT_WINDOWS,
        {"--at-reset", "continue at the reset from a systemd user timer, with no terminal open"},
        PROVIDER,
        BUDGET,
        BUDGET_WARN,
        REFRESH}},
      {"handoff",
       "tovo-ai handoff --cwd <path> [--run-id <id>]",
       "Writes a continuation handoff for the latest (or the given) job.",
       {CWD_REQUIRED, RUN_ID}},
      {"usage",
       "tovo-ai usage [--provider codex|claude] [--json]",
       "Prints the provider's live remaining allowance.",
       {PROVIDER, JSON_OUT, REFRESH}},
      {"ui",
       "tovo-ai ui [--cwd <path>] [--port 4783] [--no-open]",
       "Serves the browser UI on the loopback interface until stopped.",
       {{"--cwd <path>", "folder the UI starts from (default: the working directory)"},
        {"--port <n>", "TCP port (default 4783; 0 takes any free port)"},
        {"--no-open", "do not open the browser"},
        {"--catalog-url <url>", "remote model catalogue to check before starting"}}},
      {"prepare",
       "tovo-ai prepare [--cwd <path>]",
       "Makes the folder a Git project with local exclusions and a baseline commit.",
       {CWD}},
      {"init",
       "tovo-ai init [--cwd <path>]",
       "Writes the project metadata and local exclusions of an existing Git project.",
       {CWD}},
      {"history",
       "tovo-ai history [--cwd <path>] [--limit 10] [--json]",
       "Lists the project's runs, newest first, with forecast against actual spend.",
       {CWD, {"--limit <n>", "number of runs to show (default 10)"}, JSON_OUT, REFRESH}},
      {"models",
       "tovo-ai models [--refresh] [--json]",
       "Prints the model catalogue and the model chosen for each tier.",
       {{"--refresh", "check the remote model catalogue first"}, JSON_OUT}},
      {"doctor",
       "tovo-ai doctor [--provider codex|claude] [--probe-models]",
       "Checks the coding agent's installation and login.",
       {PROVIDER, {"--probe-models", "also run one short turn on each tier's model"}, REFRESH, JSON_OUT}},
      {"setup",
       "tovo-ai setup [--provider codex|claude]",
       "Detects the coding agents and stores the default provider.",
       {PROVIDER, {"--catalog-url <url>", "remote model catalogue to use from now on"}}},
      {"plan",
       "tovo-ai plan [--cwd <path>] [--mode economy|balanced|quality] <task>",
       "Prints the route a task would get, without running anything.",
       {{"--cwd <path>", "project folder to inspect (default: none is inspected)"},
        {"--mode economy|balanced|quality", "routing mode (default: settings, else balanced)"},
        PROVIDER,
        REFRESH}},
      {"run",
       "tovo-ai run [--cwd <path>] [--budget <credits>] <task>",
       "Older direct run: scouts and executes a task without a forecast.",
       {CWD,
        PROVIDER,
        {"--mode economy|balanced|quality", "routing mode (default: settings, else balanced)"},
        BUDGET,
        BUDGET_WARN,
        {"--dry-run", "stop after printing the scout route"},
        {"--skip-git-check", "allow a folder that is not a Git repository"},
        REFRESH}},
      {"diagnostics",
       "tovo-ai diagnostics [status|on|off]",
       "Shows or switches the opt-in beta diagnostics sharing.",
       {}},
      {"help", "tovo-ai help [<command>]", "Prints the usage of every command, or of one.", {}},
  };
  return table;
}

} // namespace

// Copies each entry's name into a std::string, keeping table order.
std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const auto& c : commands())
    names.emplace_back(c.name);
  return names;
}

// Prints the usage line, a blank line, the summary and, when the entry has options, an aligned
// Options list.
bool printCommandHelp(const std::string& name, std::ostream& out) {
  const auto& table = commands();
  // Matches the exact, case-sensitive name; if two entries shared a name, the first would win.
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const CommandHelp& c) { return name == c.name; });
  // Returning false lets the caller fall back to the full help text, as dispatch does for "help
  // <unknown>".
  if (it == table.end()) return false;
  out << "Usage: " << it->usage << "\n\n" << it->summary << "\n";
  if (!it->options.empty()) {
    // Width is the longest flag, so every explanation starts in the same column. Example for
    // history: "--cwd <path>" is 12, "--limit <n>" 11, "--refresh" 9 and "--json" 6 characters, so
    // width is 12.
    size_t width = 0;
    for (const auto& o : it->options)
      width = std::max(width, std::string(o.flag).size());
    out << "\nOptions:\n";
    for (const auto& o : it->options) {
      const std::string flag = o.flag;
      // Pads to width plus two spaces. Width is at least every flag's size, so the count never
      // underflows: "--json" gets 12 - 6 + 2 = 8 spaces and "--cwd <path>" gets 2.
      out << "  " << flag << std::string(width - flag.size() + 2, ' ') << o.text << "\n";
    }
  }
  return true;
}

void printVersion(std::ostream& out) {
  out << "tovo-ai " << VERSION << "\n";
}

} // namespace tovo::cli
