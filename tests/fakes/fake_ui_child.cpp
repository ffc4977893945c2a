// A stand-in for the command-line child the UI server starts (approve, resume, run). It plays the
// steps listed for its command in the JSON script named by FAKE_UI_CHILD_SCRIPT:
//   {"approve": [step, ...], "resume": [...], "run": [...]}
// Steps (objects, played in order):
//   {"out": text} / {"err": text}     a line on stdout / stderr
//   {"raw": text} / {"rawErr": text}  text without a line end
//   {"bigLine": n}                    one stdout line of n "x" characters, written in pieces
//   {"flood": n, "size": m}           n stdout lines of m characters as fast as the pipe takes them
//   {"sleepMs": n}
//   {"touch": path}                   creates the file (tells the test where the child is)
//   {"waitFor": path}                 waits (up to 60 s) until the file exists
//   {"saveState": {...}}              merges the members into the run state file of --cwd/--run-id
//                                     and stamps updatedAt, the way an executor saves progress
//   {"exit": code}                    exits at once; {"signal": n} raises the signal
// Like the real executor, `approve` and `resume` hold the run's execution lock while they play
// (a child that ends by a signal leaves it behind, naming a process that is gone).
// Every start appends {argv, cwd, uiChild, objectiveEnv} to FAKE_UI_CHILD_LOG when that is set;
// objectiveEnv holds those of TOVO_OBJECTIVE_MODE, TOVO_OBJECTIVE_KIND and TOVO_WORKSPACE_KIND that
// are set.
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "records/execution_lock.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using tovo::Json;

namespace {

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(70);
    done += static_cast<size_t>(n);
  }
}

std::string flagValue(const std::vector<std::string>& args, const std::string& flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

// Plays the steps; the exit code of an "exit" step, else 0.
int play(const Json& steps, const std::string& cwd, const std::string& runId) {
  for (const Json& step : steps) {
    if (step.contains("out")) writeAll(1, step["out"].get<std::string>() + "\n");
    if (step.contains("err")) writeAll(2, step["err"].get<std::string>() + "\n");
    if (step.contains("raw")) writeAll(1, step["raw"].get<std::string>());
    if (step.contains("rawErr")) writeAll(2, step["rawErr"].get<std::string>());
    if (step.contains("bigLine")) {
      const std::string piece(65536, 'x');
      for (long left = step["bigLine"].get<long>(); left > 0; left -= static_cast<long>(piece.size()))
        writeAll(1,
                 piece.substr(0, static_cast<size_t>(std::min<long>(left, static_cast<long>(piece.size())))));
      writeAll(1, "\n");
    }
    if (step.contains("flood")) {
      const std::string line = std::string(step.value("size", 100), 'y') + "\n";
      for (int i = 0; i < step["flood"].get<int>(); ++i)
        writeAll(1, line);
    }
    if (step.contains("sleepMs")) ::usleep(static_cast<useconds_t>(step["sleepMs"].get<int>()) * 1000);
    if (step.contains("touch")) tovo::writeFileAtomic(step["touch"].get<std::string>(), "");
    if (step.contains("waitFor")) {
      const std::string path = step["waitFor"].get<std::string>();
      for (int i = 0; i < 3000 && !tovo::fileExists(path); ++i)
        ::usleep(20000);
    }
    if (step.contains("saveState")) {
      const std::string path = cwd + "/.fernwhisk/runs/" + runId + ".json";
      const auto stored = tovo::readFile(path);
      Json state = stored ? Json::parse(*stored) : Json::object();
      for (const auto& [key, value] : step["saveState"].items())
        state[key] = value;
      state["updatedAt"] = tovo::nowIso();
      tovo::writeFileAtomic(path, tovo::dumpFile(state));
    }
    if (step.contains("exit")) return step["exit"].get<int>();
    if (step.contains("signal")) ::raise(step["signal"].get<int>());
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  const std::string cwd = flagValue(args, "--cwd");
  const std::string runId = flagValue(args, "--run-id");

  if (const char* log = std::getenv("FAKE_UI_CHILD_LOG")) {
    const char* uiChild = std::getenv("FERNWHISK_UI_CHILD");
    Json call = {{"argv", args}, {"cwd", tovo::currentDir()}, {"uiChild", uiChild ? uiChild : ""}};
    Json objectiveEnv = Json::object();
    for (const char* name : {"TOVO_OBJECTIVE_MODE", "TOVO_OBJECTIVE_KIND", "TOVO_WORKSPACE_KIND"})
      if (const char* value = std::getenv(name)) objectiveEnv[name] = value;
    call["objectiveEnv"] = objectiveEnv;
    tovo::appendLine(log, tovo::dumpLine(call));
  }
  const char* scriptPath = std::getenv("FAKE_UI_CHILD_SCRIPT");
  const auto text = scriptPath ? tovo::readFile(scriptPath) : std::nullopt;
  const Json script = text ? Json::parse(*text) : Json::object();
  const Json steps = script.value(command, Json::array());
  std::string lockPath;
  if ((command == "approve" || command == "resume") && !runId.empty()) {
    try {
      lockPath = tovo::records::acquireRunExecutionLock(cwd, runId);
    } catch (const std::exception& e) {
      writeAll(2, std::string(e.what()) + "\n");
      return 1;
    }
  }
  const int code = play(steps, cwd, runId);
  if (!lockPath.empty()) tovo::records::releaseRunExecutionLock(lockPath);
  return code;
}