#pragma once

#include "core/unique_fd.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovo {

// Settles the process-wide signal handling once at start-up, before any child is spawned:
// SIGPIPE is ignored, so a write to a pipe whose reader is gone fails with EPIPE instead of
// ending the process. Safe to call more than once.
void settleProcessSignals();

enum class StdinMode {
  Closed, // a pipe whose write end is closed at once: the child reads end-of-file
  Pipe,   // a pipe the caller writes to (Child::writeStdin / closeStdin)
  Null,   // /dev/null
};

struct SpawnOptions {
  std::vector<std::string> argv; // argv[0] is looked up on PATH when it has no '/'
  std::string cwd;               // empty: the caller's working directory
  // The child's whole environment (key=value entries, in this order) instead of this
  // process's; envChanges still apply on top.
  std::optional<std::vector<std::string>> environment;
  std::map<std::string, std::optional<std::string>> envChanges; // set (value) or unset (nullopt)
  StdinMode stdinMode = StdinMode::Closed;
  bool discardStdout = false;   // stdout to /dev/null instead of a pipe
  bool discardStderr = false;   // stderr to /dev/null instead of a pipe
  bool newProcessGroup = false; // the child leads its own group; signals then reach the group
  // The child and everything it starts end with this process, however it ends (SIGKILL
  // included). The child then runs under a small guard process of ours that leads its process
  // group: when the spawning thread ends, or when the guard is signalled, it sends the group
  // SIGTERM and, after a grace period, SIGKILL. pid() is the guard's, and its exit status is
  // the child's. The kernel ties this to the spawning *thread*: spawn such children only from a
  // thread that lives as long as they should (the main thread, or a long-lived worker).
  bool dieWithParent = false;
};

// Options for a plain child: the given argument vector, optionally in a folder.
inline SpawnOptions commandLine(std::vector<std::string> argv, std::string cwd = {}) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.cwd = std::move(cwd);
  return o;
}

// How long a Child destroyed while its process runs gives it to end after SIGTERM.
inline constexpr std::int64_t CHILD_DESTROY_GRACE_MS = 1000;

// A running child with its pipe ends (close-on-exec, non-blocking). The child inherits only
// descriptors 0, 1 and 2. Move-only. Destroying a Child whose process still runs terminates
// it (SIGTERM, SIGKILL after CHILD_DESTROY_GRACE_MS) and reaps it, so no child is left behind.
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
  int stdinFd() const { return m_in.get(); }
  int stdoutFd() const { return m_out.get(); }
  int stderrFd() const { return m_err.get(); }
  // Hands a pipe end to the caller (for example an event loop); the Child no longer closes it.
  int releaseStdout();
  int releaseStderr();
  int releaseStdin();
  // A descriptor that becomes readable once the process has ended (a pidfd), for an event loop
  // to wait on; then tryWait() gives the status. Owned by the Child. -1 when unavailable.
  int exitFd();

  // Writes all of data to the child's stdin (blocking until written). False on a broken pipe.
  bool writeStdin(const std::string& data);
  void closeStdin();
  // Lets the process run on by itself: this object forgets it, so it is neither terminated nor
  // reaped here. Only for a program meant to outlive its starter (a URL opener that hands over
  // to the user's browser); give it no pipes, since they close now.
  void detach();
  // Stops reading the child's stderr (once it has reached its end).
  void closeStderr();
  // Sends a signal to the child (to its whole group when it leads one) while it is not reaped.
  void signal(int sig) const;
  // Blocks until the child ends; the exit status, or 1 when it ended by a signal.
  int wait();
  // Non-blocking: the exit status when the child has ended.
  std::optional<int> tryWait();
  // SIGTERM, then SIGKILL if the child is still there after `graceMs`; waits for it either way.
  // When the child leads a process group, the whole group gets both signals.
  int terminate(std::int64_t graceMs);
  bool exited() const { return m_exitCode.has_value(); }

private:
  bool hasEnded(bool block);
  int reap();
  void reset() noexcept;

  pid_t m_pid = -1;
  UniqueFd m_in;
  UniqueFd m_out;
  UniqueFd m_err;
  UniqueFd m_pidfd;
  bool m_ownGroup = false;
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

// Splits a byte stream into lines at "\n" (a "\r" right before it is dropped) and never holds
// more than `maxLineBytes` of one line: a longer line is handed on, when its end arrives, with
// only its first `maxLineBytes` bytes (cut back to a UTF-8 character boundary) and its whole
// length. Feed it from a blocking loop or from an event loop's read handler alike.
class LineSplitter {
public:
  // text: the line without its end (possibly cut); length: the whole line's length in bytes.
  using Sink = std::function<void(std::string_view text, size_t length)>;

  explicit LineSplitter(size_t maxLineBytes);
  void feed(std::string_view bytes, const Sink& sink);
  // At end of output: hands on an unfinished last line, if there is one.
  void finish(const Sink& sink);
  size_t maxLineBytes() const { return m_max; }

private:
  void emit(const Sink& sink);

  size_t m_max;
  std::string m_line;
  size_t m_length = 0; // bytes of the current line so far, the dropped ones included
  bool m_endsInCr = false;
};

enum class OutputStream { Stdout, Stderr };

// One line of a child's output, valid only during the callback.
struct OutputLine {
  OutputStream stream = OutputStream::Stdout;
  std::string_view text; // without its line end; only the beginning when `cut()`
  size_t length = 0;     // the whole line's length in bytes
  bool cut() const { return length > text.size(); }
};

struct StreamOptions {
  size_t maxLineBytes = size_t{1} << 20;
  // Every line of stdout and stderr as it arrives, on the calling thread. Unfinished last lines
  // come at the end, stdout's before stderr's.
  std::function<void(const OutputLine&)> onLine;
  // When it becomes true (from any thread, a callback included) the child is terminated.
  const std::atomic<bool>* cancel = nullptr;
  std::int64_t cancelGraceMs = 2000;
  // After the child has ended, how long to keep reading output that a process it left behind
  // may still hold open.
  std::int64_t afterExitDrainMs = 2000;
};

struct StreamResult {
  int exitCode = 1; // 1 when ended by a signal
  bool cancelled = false;
};

// Reads a spawned child's stdout and stderr line by line until it ends (or is cancelled), then
// reaps it. The blocking form of what an event loop does with the Child's descriptors and a
// LineSplitter per stream.
StreamResult streamOutput(Child& child, const StreamOptions& options);
// Spawns and streams in one call. Throws tovo::Error when the program cannot be started.
StreamResult runStreaming(const SpawnOptions& spawn, const StreamOptions& options);

// Reads a child's stdout line by line with deadlines while draining its stderr, for
// request/response exchanges over a child's stdin/stdout (newline-delimited JSON-RPC). Lines
// longer than `maxLineBytes` come back cut; at most that much of stderr is kept.
class LineReader {
public:
  explicit LineReader(Child& child, size_t maxLineBytes = size_t{4} << 20)
      : m_child(child), m_max(maxLineBytes), m_split(maxLineBytes) {}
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
  void keepStderr(const char* data, size_t n);

  Child& m_child;
  size_t m_max;
  LineSplitter m_split;
  std::deque<std::string> m_ready;
  std::string m_err;
  bool m_eof = false;
  bool m_timedOut = false;
};

// Looks a program up on PATH the way the shell would; nullopt when not found.
std::optional<std::string> findOnPath(const std::string& program);
// True when a process with this id exists (the null-signal probe).
bool processAlive(pid_t pid);

} // namespace tovo
