#include "cli/cli.hpp"

#include "cli/args.hpp"
#include "cli/command_help.hpp"
#include "cli/commands.hpp"
#include "config/catalog.hpp"
#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/outside_text.hpp"
#include "core/process.hpp"
#include "core/version.hpp"
#include "server/output_relay.hpp"

#include <cstdio>
#include <exception>
#include <iostream>

namespace tovo::cli {

void printHelp() {
  std::cout << "Tovo " << VERSION << "\n"
            << "\n"
            << "Usage:\n"
            << "  tovo-ai forecast [--cwd <path>] [--provider codex|claude] <objective>\n"
            << "  tovo-ai approve --cwd <path> --run-id <id> [--force-capacity]\n"
            << "  tovo-ai resume --cwd <path> [--run-id <id>]\n"
            << "  tovo-ai handoff --cwd <path> [--run-id <id>]\n"
            << "  tovo-ai usage [--provider codex|claude]\n"
            << "  tovo-ai go [--cwd <path>] [--provider codex|claude] <objective>\n"
            << "  tovo-ai ui [--cwd <path>] [--port 4783] [--no-open]\n"
            << "  tovo-ai prepare [--cwd <path>]\n"
            << "  tovo-ai history [--cwd <path>] [--limit 10]\n"
            << "  tovo-ai models [--refresh]\n"
            << "  tovo-ai doctor [--provider codex|claude] [--probe-models]\n"
            << "  tovo-ai setup [--provider codex|claude]\n"
            << "\n"
            << "Forecast & approval:\n"
            << "  Tovo analyses the whole job first, chooses the intelligence required for each part,\n"
            << "  estimates total credit-equivalent spend, reads the provider's live remaining usage\n"
            << "  when available, and waits for approval before execution. No Economy/Balanced/Quality\n"
            << "  choice is required.\n"
            << "\n"
            << "Compatibility:\n"
            << "  tovo-ai run/plan and --mode/--budget remain accepted for older scripts, but they are\n"
            << "  no longer part of the primary Tovo workflow. The legacy 'fernwhisk' binary remains.\n"
            << "\n"
            << "More:\n"
            << "  tovo-ai help <command>   the usage and options of one command (or: <command> --help, -h)\n"
            << "  tovo-ai --version        the program's name and version (or: -V)\n"
            << "  --json                   forecast, go, usage, history, models and doctor print one JSON\n"
            << "                           document instead of the report; schemas/ describes each\n"
            << "\n";
}

namespace {

int dispatch(const ParsedArgs& args) {
  const std::string& cmd = args.command;
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    // "help <command>" narrows the text to that command; any other words keep the full text.
    if (!args.task.empty() && printCommandHelp(args.task, std::cout)) return 0;
    printHelp();
    return 0;
  }
  if (args.help && printCommandHelp(cmd, std::cout)) return 0;
  if (cmd == "--version" || cmd == "-V") {
    printVersion(std::cout);
    return 0;
  }
  if (cmd == "setup") return setupCommand(args);
  if (cmd == "models") return modelsCommand(args);
  if (cmd == "diagnostics") return diagnosticsCommand(args);
  if (cmd == "init") return initCommand(args);
  if (cmd == "prepare") return prepareCommand(args);
  if (cmd == "ui") return uiCommand(args);
  // Every later command starts from a fresh enough catalogue.
  config::RefreshOptions refresh;
  refresh.force = args.refresh;
  refresh.url = args.catalogUrl;
  config::maybeRefreshCatalog(refresh);

  // The job commands build their own configuration.
  if (cmd == "usage") return usageCommand(args);
  if (cmd == "handoff") return handoffCommand(args);
  if (cmd == "forecast" || cmd == "go") return forecastCommand(args);
  if (cmd == "approve") return approveCommand(args);
  if (cmd == "resume") return resumeCommand(args);

  // The general configuration; provider and catalogue errors end the command here.
  const config::Config cfg = config::loadConfig(generalOverrides(args));
  if (cmd == "doctor") return doctorCommand(args, cfg);
  if (cmd == "history") return historyCommand(args);
  if (args.task.empty()) throw Error("A task is required.");
  if (cmd == "plan") return planCommand(args, cfg);
  if (cmd == "run") return runCommand(args, cfg);
  printHelp();
  return 1;
}

} // namespace

// A report that never reached its reader (a full disk, a closed pipe) is a failure, not success.
// The stream may have failed at any earlier write, so no reason is left to quote.
void flushStandardOutput() {
  std::cout.flush();
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout;
  if (!failed) return;
  std::clearerr(stdout);
  std::cout.clear();
  throw Error("Could not write to standard output");
}

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(true);
  // Before any child exists: how pipes and ending signals behave for the whole process.
  settleProcessSignals();
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The UI server starts its children under this program as their output relay.
    if (!args.empty() && args[0] == server::OUTPUT_RELAY_COMMAND)
      return server::runOutputRelay(std::vector<std::string>(args.begin() + 1, args.end()));
    const int code = dispatch(parse(args));
    flushStandardOutput();
    return code;
  } catch (const std::exception& e) {
    std::cout.flush();
    // Many errors quote an agent or a provider: their text never starts a line of its own.
    std::cerr << "\nTovo error: " << indentedText(e.what(), "  ") << std::endl;
    return 1;
  } catch (...) {
    std::cout.flush();
    std::cerr << "\nTovo error: unexpected failure" << std::endl;
    return 1;
  }
}

} // namespace tovo::cli
