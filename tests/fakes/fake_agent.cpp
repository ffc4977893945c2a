// A stand-in for the `codex` and `claude` command-line agents. It accepts their command lines and
// plays a scenario file named by FAKE_AGENT_SCENARIO:
//
//   {"version": "codex-cli 0.0.0",                      printed for --version (exit "versionExit");
//    "versions": {"claude": "2.0.0 (Claude Code)"},      per program name, when linked under several
//    "login": {"exitCode": 0, "stdout": "", "stderr": ""}, answers `login status`
//    "turns": [turn, ...]}                                 one per agent turn, the last repeats
//
// A turn (the scenario itself is the turn when it has no "turns"):
//   "stdout": [line or JSON value, ...]   printed one per line; "{{resumeId}}" in texts becomes the
//                                         thread or session id being resumed
//   "stderr": text, "exitCode": n, "signal": n (ends by that signal instead)
//   "lastMessage": text                   written to the --output-last-message file
//   "delayMs": n                          waits before printing
//   "partial": text                       printed last, without a line break
//   "hugeCommandOutput": {"chars": n, "marker": text}
//                                         a codex command execution whose output starts with the
//                                         marker and runs on for n characters
//   "hang": true                          never ends by itself
//   "writeFiles": {"path": "content"}     written below the working directory before printing
//   "loseWorkingDirectory": "delete" | "replace"
//                                         the working directory is removed, or moved aside to
//                                         "<dir>.moved" with an empty folder made in its place,
//                                         while the turn runs (a user deleting the project)
//   "recordSession": true                 with CODEX_HOME set, the thread's token total of the
//                                         turn.completed event is recorded the way codex keeps it
//                                         ($CODEX_HOME/sessions/rollout-<thread>.jsonl)
// `app-server` (a usage read) fails at once with status 3 and plays no turn, unless
// FAKE_AGENT_APP_SERVER names a program to answer it (tests/fakes/fake_app_server).
//   "setUsage": {...}                     a turn writes this answer into the file named by
//                                         FAKE_APP_SERVER_ANSWER, so later usage reads see it
// Every call is recorded in <scenario>.calls.jsonl: the arguments, the working directory, the
// process id and whether standard input read as end-of-file at once.
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using tovo::Json;

namespace {

bool stdinAtEof() {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 2000) <= 0) return false;
  char c;
  return ::read(0, &c, 1) == 0;
}

std::string valueAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

void substitute(Json& j, const std::string& resumeId) {
  if (j.is_string()) {
    j = tovo::replaceAll(j.get<std::string>(), "{{resumeId}}", resumeId);
  } else if (j.is_structured()) {
    for (auto& v : j)
      substitute(v, resumeId);
  }
}

// Keeps the thread's running token total where codex keeps it, for the adapter's per-turn share.
void recordSession(const Json& lines) {
  const auto home = tovo::envNonEmpty("CODEX_HOME");
  if (!home || !lines.is_array()) return;
  std::string thread;
  Json total;
  for (const auto& line : lines) {
    const Json ev = line.is_string() ? tovo::parseJsonText(line.get<std::string>()).value_or(Json()) : line;
    if (tovo::stringOr(ev, "type") == "thread.started") thread = tovo::stringOr(ev, "thread_id");
    if (tovo::stringOr(ev, "type") == "turn.completed") total = tovo::memberOr(ev, "usage");
  }
  if (thread.empty() || !total.is_object()) return;
  Json record = {{"type", "event_msg"},
                 {"payload", {{"type", "token_count"}, {"info", {{"total_token_usage", total}}}}}};
  tovo::appendLine(*home + "/sessions/rollout-fake-" + thread + ".jsonl", record.dump());
}

int playTurn(Json turn, const std::vector<std::string>& args) {
  const bool codex = !args.empty() && args[0] == "exec";
  std::string resumeId;
  if (codex) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == "resume") resumeId = args[i + 1];
  } else {
    resumeId = valueAfter(args, "--resume");
  }
  substitute(turn, resumeId);

  if (int ms = static_cast<int>(tovo::numberOr(turn, "delayMs", 0)); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  std::cerr << tovo::stringOr(turn, "stderr");
  std::cerr.flush();
  if (const Json& usage = tovo::memberOr(turn, "setUsage"); !usage.is_null())
    if (auto answer = tovo::envNonEmpty("FAKE_APP_SERVER_ANSWER"))
      tovo::writeFileAtomic(*answer, usage.dump());
  if (const Json& files = tovo::memberOr(turn, "writeFiles"); files.is_object())
    for (const auto& [path, content] : files.items())
      tovo::writeFileAtomic(tovo::joinPath(tovo::currentDir(), path), content.get<std::string>());

  if (const std::string lose = tovo::stringOr(turn, "loseWorkingDirectory"); !lose.empty()) {
    const std::string dir = tovo::currentDir();
    if (lose == "replace") {
      if (::rename(dir.c_str(), (dir + ".moved").c_str()) == 0) tovo::ensureDir(dir);
    } else {
      tovo::removeTree(dir);
    }
  }

  const Json& lines = tovo::memberOr(turn, "stdout");
  if (lines.is_array())
    for (const auto& line : lines)
      std::cout << (line.is_string() ? line.get<std::string>() : line.dump()) << "\n";
  if (const Json& huge = tovo::memberOr(turn, "hugeCommandOutput"); huge.is_object()) {
    std::string output = tovo::stringOr(huge, "marker") + "\n";
    const size_t chars = static_cast<size_t>(tovo::numberOr(huge, "chars", 10000));
    while (output.size() < chars)
      output += (output.size() % 80 == 79) ? '\n' : 'x';
    output.resize(chars);
    Json item = {{"id", "item_huge"},
                 {"type", "command_execution"},
                 {"command", "/bin/bash -c 'make test'"},
                 {"aggregated_output", output},
                 {"exit_code", 0},
                 {"status", "completed"}};
    std::cout << Json{{"type", "item.completed"}, {"item", item}}.dump() << "\n";
  }
  std::cout << tovo::stringOr(turn, "partial");
  std::cout.flush();
  if (tovo::boolOr(turn, "recordSession", false)) recordSession(lines);

  const std::string outputFile = valueAfter(args, "--output-last-message");
  if (codex && !outputFile.empty() && tovo::hasMember(turn, "lastMessage"))
    tovo::writeFileAtomic(outputFile, tovo::stringOr(turn, "lastMessage"));

  if (tovo::boolOr(turn, "hang", false))
    for (;;)
      ::pause();
  if (int sig = static_cast<int>(tovo::numberOr(turn, "signal", 0)); sig > 0) ::raise(sig);
  return static_cast<int>(tovo::numberOr(turn, "exitCode", 0));
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto scenarioPath = tovo::envNonEmpty("FAKE_AGENT_SCENARIO");
  if (!scenarioPath) {
    std::cerr << "fake_agent: FAKE_AGENT_SCENARIO is not set\n";
    return 2;
  }
  const auto text = tovo::readFile(*scenarioPath);
  const auto scenario = text ? tovo::parseJsonText(*text) : std::nullopt;
  if (!scenario) {
    std::cerr << "fake_agent: cannot read " << *scenarioPath << "\n";
    return 2;
  }

  // A usage read goes to the fake app-server untouched (its standard input is the JSON-RPC
  // channel, so it is neither probed nor recorded as an agent call).
  if (!args.empty() && args[0] == "app-server")
    if (auto server = tovo::envNonEmpty("FAKE_AGENT_APP_SERVER")) {
      ::execv(server->c_str(), argv);
      std::cerr << "fake_agent: cannot start " << *server << "\n";
      return 2;
    }

  Json call = {{"argv", args}, {"cwd", tovo::currentDir()}, {"pid", ::getpid()}, {"stdinEof", stdinAtEof()}};
  tovo::appendLine(*scenarioPath + ".calls.jsonl", call.dump());

  if (args.size() == 1 && args[0] == "--version") {
    const std::string name = tovo::baseName(argv[0]);
    const Json& versions = tovo::memberOr(*scenario, "versions");
    std::cout << tovo::stringOr(versions, name, tovo::stringOr(*scenario, "version", "fake-agent 1.0"))
              << "\n";
    return static_cast<int>(tovo::numberOr(*scenario, "versionExit", 0));
  }
  if (args.size() >= 2 && args[0] == "login" && args[1] == "status") {
    const Json& login = tovo::memberOr(*scenario, "login");
    std::cout << tovo::stringOr(login, "stdout");
    std::cerr << tovo::stringOr(login, "stderr", "Not logged in\n");
    return static_cast<int>(tovo::numberOr(login, "exitCode", 1));
  }

  if (!args.empty() && args[0] == "app-server") return 3;

  // Turns are played in order across calls; the count lives beside the scenario.
  const Json& turns = tovo::memberOr(*scenario, "turns");
  if (!turns.is_array() || turns.empty()) return playTurn(*scenario, args);
  const std::string countPath = *scenarioPath + ".count";
  size_t index = 0;
  if (auto c = tovo::readFile(countPath)) index = static_cast<size_t>(std::stoul("0" + tovo::trim(*c)));
  tovo::writeFileAtomic(countPath, std::to_string(index + 1));
  return playTurn(turns[std::min(index, turns.size() - 1)], args);
}
