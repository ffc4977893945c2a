#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovo {

enum class StdinMode {
  Closed, // a pipe whose write end is closed at once: the child reads end-of-file
  Pipe,   // a pipe the caller writes to (Child::writeStdin / closeStdin)
  Null,   // /dev/null
};

struct SpawnOptions {
  std::vector<std::string> argv; // argv[0] is looked up on PATH when it has no '/'
  std::string cwd;               // empty: the caller's working directory
  std::map<std::string, std::optional<std::string>> envChanges; // set (value) or unset (nullopt)
  StdinMode stdinMode = StdinMode::Closed;
  bool discardStderr = false;   // stderr to /dev/null instead of a pipe
  bool newProcessGroup = false; // lets the caller signal the whole group
};

// Options for a plain child: the given argument vector, optionally in a folder.
inline SpawnOptions commandLine(std::vector<std::string> argv, std::string cwd = {}) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = std::move(cwd);
  return o;
}

// A running child with its pipe ends (close-on-exec, non-blocking). Move-only; the destructor
// closes the pipes but neither waits for nor kills the child (call wait or kill first).
class Child {
public:
  // Throws tovo::Error with the operating system's text when the program cannot be started.
  static Child spawn(const SpawnOptions& options);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return m_pid; }
  int stdinFd() const { return m_in; }
  int stdoutFd() const { return m_out; }
  int stderrFd() const { return m_err; }
  // Hands a pipe end to the caller (for example an event loop); the Child no longer closes it.
  int releaseStdout();
  int releaseStderr();
  int releaseStdin();

  // Writes all of data to the child's stdin (blocking until written). False on a broken pipe.
  bool writeStdin(const std::string& data);
  void closeStdin();
  void signal(int sig) const;
  // Blocks until the child ends; the exit status, or 1 when it ended by a signal.
  int wait();
  // Non-blocking: the exit status when the child has ended.
  std::optional<int> tryWait();
  // SIGTERM, then SIGKILL if the child is still there after `graceMs`; waits for it either way.
  int terminate(std::int64_t graceMs);
  bool exited() const { return m_exitCode.has_value(); }

private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
  int m_err = -1;
  std::optional<int> m_exitCode;
};

struct RunOptions {
  std::optional<std::string> stdinData;  // written then closed (implies a stdin pipe)
  size_t maxOutputBytes = SIZE_MAX;      // stdout above this: the child is killed, `overflow`
  size_t maxErrorBytes = SIZE_MAX;       // stderr is kept up to this many bytes
  std::optional<std::int64_t> timeoutMs; // the child is killed (SIGKILL) after this
};

struct RunResult {
  int exitCode = 1; // 1 when killed by a signal
  std::string out;
  std::string err;
  bool overflow = false; // stdout exceeded maxOutputBytes
  bool timedOut = false;
};

// Runs a child to its end, draining stdout and stderr together (no pipe deadlock).
// Throws tovo::Error when the program cannot be started.
RunResult runProcess(const SpawnOptions& options, const RunOptions& run = {});

// Reads a child's stdout line by line with deadlines while draining its stderr, for
// request/response exchanges over a child's stdin/stdout (newline-delimited JSON-RPC).
class LineReader {
public:
  explicit LineReader(Child& child) : m_child(child) {}
  // The next line (without its newline), or nullopt at end-of-file or when the deadline
  // (steadyMs() value) passes first. `timedOut()` tells which.
  std::optional<std::string> readLine(std::int64_t deadlineSteadyMs);
  bool timedOut() const { return m_timedOut; }
  bool eof() const { return m_eof; }
  const std::string& stderrText() const { return m_err; }
  // After end-of-output: reads the rest of stderr and waits for the exit status, both until the
  // deadline. The status, or nullopt when the child was still running at the deadline.
  std::optional<int> finish(std::int64_t deadlineSteadyMs);

private:
  Child& m_child;
  std::string m_buf;
  std::string m_err;
  bool m_eof = false;
  bool m_timedOut = false;
};

// Looks a program up on PATH the way the shell would; nullopt when not found.
std::optional<std::string> findOnPath(const std::string& program);
// True when a process with this id exists (the null-signal probe).
bool processAlive(pid_t pid);

} // namespace tovo
