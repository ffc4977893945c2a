// Live agent progress of the `run` command: printed on a terminal, never into a pipe.
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "engine/loop_support.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

// The child's environment is built from this process's own, read through environ.
extern char** environ;

namespace tovo::cli {
namespace {

using test::TempDir;

const std::string THREAD = "thread-live";

struct TerminalRun {
  int exitCode = -1;
  std::string out; // what the terminal showed, with its CR LF line ends read as LF
};

// Runs the built executable with a pseudo-terminal as its standard input, output and error.
TerminalRun runTovoInTerminal(const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
  // Inherited entries whose name (the text before the first '=') is set in env are dropped, then
  // env's pairs are appended, so each overridden name appears once.
  std::vector<std::string> envText;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [name, value] : env)
    envText.push_back(name + "=" + value);
  std::vector<std::string> argvText = {TOVO_EXE};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These char pointers point into the strings of argvText and envText, which must outlive the
  // execve call; both vectors live until the function returns.
  std::vector<char*> argv, envp;
  for (auto& a : argvText)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envText)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  // forkpty makes the child's standard input, output and error a new pseudo-terminal, so the
  // executable sees a terminal; master is this side's end of it.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  TerminalRun run;
  // The whole read is capped at 60 seconds, with poll waking each second to recheck the deadline;
  // a poll timeout or error just loops.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    // An interrupted read is retried; end of file or any other error ends the reading.
    if (n < 0 && errno == EINTR) continue;
    break; // EIO: the terminal's other side is closed
  }
  ::close(master);
  int status = 0;
  // If the child is still alive once reading stops, it is killed and reaped; a killed child leaves
  // WIFEXITED false, so exitCode becomes -1.
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = replaceAll(std::move(run.out), "\r\n", "\n");
  return run;
}

// The scout plans a single stage, whose route line later reads "[1/1] Read the notes".
Json scoutTurn() {
  return engine::test::codexTurn(
      THREAD, {1000, 0, 100},
      engine::test::scoutAnswer(
          "Read the notes", 20, 10,
          {engine::test::scoutStage("Read the notes", "Read notes.txt", "read", 20, 10)}));
}

// The step's turn runs a command (with an escape sequence in it) and changes a file.
Json stepTurn() {
  // The command text holds an escape sequence; the progress line must show only "cat notes.txt",
  // and no ESC byte may reach the terminal.
  const Json started = {{"type", "item.started"},
                        {"item",
                         {{"id", "item_0"},
                          {"type", "command_execution"},
                          {"command", "cat notes.txt\x1b]0;owned\x07"},
                          {"status", "in_progress"}}}};
  const Json changed = {{"type", "item.completed"},
                        {"item",
                         {{"id", "item_1"},
                          {"type", "file_change"},
                          {"changes", {{{"path", "notes.txt"}, {"kind", "update"}}}},
                          {"status", "completed"}}}};
  // An agent message yields no progress line: only the running and changed lines are expected.
  const Json message = {{"type", "item.completed"},
                        {"item", {{"id", "item_2"}, {"type", "agent_message"}, {"text", "All read"}}}};
  return engine::test::codexTurn(
      THREAD, {2000, 0, 200},
      engine::test::stageOutput("completed", "The notes are read", {{"nextComplexity", 10}}),
      {started, changed, message});
}

// Progress lines are those starting with four spaces and a middle dot.
std::vector<std::string> progressLines(const std::string& out) {
  std::vector<std::string> found;
  for (const auto& line : splitLines(out))
    if (startsWith(line, "    · ")) found.push_back(line);
  return found;
}

TEST(LiveProgress, RunPrintsAgentEventsOnATerminalAndNoneIntoAPipe) {
  TempDir dir;
  test::CleanEnvironment clean;
  const std::map<std::string, std::string> env = {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"},
                                                  {"FERNWHISK_CODEX_BIN", engine::test::FAKE_AGENT},
                                                  {"FAKE_AGENT_SCENARIO", dir.file("scenario.json")},
                                                  {"CODEX_HOME", dir.file("codex-home")},
                                                  {"TERM", "dumb"}};
  // Each run gets its own Git repository with one committed notes.txt.
  auto project = [&](const std::string& name) {
    const std::string path = dir.file(name);
    ensureDir(path);
    test::initGitRepo(path);
    writeFileAtomic(joinPath(path, "notes.txt"), "notes\n");
    test::commitAll(path, "initial");
    return path;
  };
  auto play = [&] {
    writeFileAtomic(dir.file("scenario.json"), Json{{"turns", {scoutTurn(), stepTurn()}}}.dump());
    // Removing the count file beside the scenario lets the second run play the turns from the
    // first again.
    removeFile(dir.file("scenario.json.count"));
  };

  play();
  const std::string onTerminal = project("terminal");
  const TerminalRun shown = runTovoInTerminal({"run", "--cwd", onTerminal, "Read", "the", "notes"}, env);
  EXPECT_EQ(shown.exitCode, 0) << shown.out;
  EXPECT_EQ(progressLines(shown.out),
            (std::vector<std::string>{"    · running: cat notes.txt", "    · changed: notes.txt"}))
      << shown.out;
  EXPECT_EQ(shown.out.find('\x1b'), std::string::npos) << "an escape sequence reached the terminal";
  // The progress comes while the step runs: after its route line and before its result.
  const size_t route = shown.out.find("[1/1] Read the notes");
  const size_t running = shown.out.find("    · running: ");
  const size_t done = shown.out.find("✓ The notes are read");
  EXPECT_LT(route, running);
  EXPECT_LT(running, done);

  play();
  const std::string piped = project("piped");
  // runTovo takes optional values, so the same variables are copied into that map type.
  std::map<std::string, std::optional<std::string>> pipeEnv(env.begin(), env.end());
  const auto r = test::runTovo({"run", "--cwd", piped, "Read", "the", "notes"}, "", pipeEnv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(progressLines(r.out), std::vector<std::string>{}) << r.out;
  // Apart from the progress lines, the terminal showed exactly what the pipe received.
  EXPECT_EQ(r.err, "");
  std::vector<std::string> withoutProgress;
  for (const auto& line : splitLines(shown.out))
    if (!startsWith(line, "    · ")) withoutProgress.push_back(line);
  // The two runs use different project paths, so both are replaced by one placeholder before the
  // outputs are compared.
  EXPECT_EQ(replaceAll(join(withoutProgress, "\n"), onTerminal, "<project>"),
            replaceAll(r.out, piped, "<project>"));
}

} // namespace
} // namespace tovo::cli
