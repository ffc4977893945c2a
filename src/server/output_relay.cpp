/*
 * Runs as a separate process between a UI run's child program and the server. It starts the child
 * with stdin closed and streams each non-empty output line through a Relay. The Relay turns the
 * line into a JSON live event, journals text lines under the job run id once one is known, and
 * writes the event as one line to stdout. The run id comes from the arguments or, failing that,
 * from the first marker line the child prints. The child's pid sits in a process-wide atomic so
 * that ending signals reaching the relay are forwarded to it, and the child's exit code is
 * returned.
 */
#include "server/output_relay.hpp"

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "server/live_events.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace tovo::server {

namespace {

// Where the job run id goes when the run has none yet.
constexpr const char* NO_JOB = "-";

// Read inside the signal handler, hence atomic. It is -1 until the spawn succeeds and again after
// streaming ends, so a signal arriving then is not forwarded anywhere.
std::atomic<pid_t> g_child{-1};

// Runs as the signal handler: it only loads the pid and forwards the same signal number to the
// child.
void passSignalOn(int sig) {
  const pid_t pid = g_child.load();
  if (pid > 0) ::kill(pid, sig);
}

// Replacing the default action means these signals no longer end the relay itself, so it stays to
// collect the child's status. sa_flags is zero (no SA_RESTART), so an interrupted write fails with
// EINTR, which send retries.
void passEndingSignalsOn() {
  struct sigaction pass {};
  pass.sa_handler = passSignalOn;
  sigemptyset(&pass.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(sig, &pass, nullptr);
}

// Holds one run's relay state: the folder, the job run id once known, and whether stdout still
// accepts writes.
class Relay {
public:
  Relay(std::string cwd, std::optional<std::string> jobRunId)
      : m_cwd(std::move(cwd)), m_jobRunId(std::move(jobRunId)) {}

  void line(const std::string& stream, const std::string& text) {
    Json event = liveLineEvent(stream, text);
    const MarkerRead read = readOutputLine(text, m_jobRunId);
    // Only the first marker's runId is adopted, and a run id given in the arguments is never
    // replaced.
    if (read.role == OutputLineRole::Marker && !m_jobRunId) m_jobRunId = stringOpt(read.marker, "runId");
    bool journaled = false;
    if (read.role == OutputLineRole::Text && m_jobRunId) {
      try {
        event = recordLiveEvent(m_cwd, *m_jobRunId, event);
        journaled = true;
      } catch (...) {
        // The journal is a convenience for other windows; the run goes on without it.
      }
    }
    // Markers, lines seen before the run id is known, and lines whose journaling failed get a
    // random UUID as id instead of the journal's event.
    if (!journaled) event["id"] = uuidV4();
    send(dumpLine(event) + "\n");
  }

private:
  // Once the server is gone nothing more is sent; the journal alone keeps the lines.
  void send(const std::string& data) {
    // Partial writes advance `done`, and EINTR retries. A zero or failed write marks the server
    // gone for good, so later calls return at once.
    size_t done = 0;
    while (!m_serverGone && done < data.size()) {
      const ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        m_serverGone = true;
      else
        done += static_cast<size_t>(n);
    }
  }

  std::string m_cwd;
  std::optional<std::string> m_jobRunId;
  bool m_serverGone = false;
};

} // namespace

// For example, run id "r1" and child {"tovo","run"} give {relayProgram, OUTPUT_RELAY_COMMAND, cwd,
// "r1", "tovo", "run"}. With no id, NO_JOB takes that slot.
std::vector<std::string> outputRelayArgv(const std::string& relayProgram, const std::string& cwd,
                                         const std::optional<std::string>& jobRunId,
                                         const std::vector<std::string>& child) {
  std::vector<std::string> argv = {relayProgram, OUTPUT_RELAY_COMMAND, cwd, jobRunId.value_or(NO_JOB)};
  argv.insert(argv.end(), child.begin(), child.end());
  return argv;
}

int runOutputRelay(const std::vector<std::string>& args) {
  if (args.size() < 3) throw Error("The output relay needs a folder, a job run id and a program.");
  settleProcessSignals();
  const std::string& cwd = args[0];
  // NO_JOB maps back to "no run id", so the first marker supplies it.
  const std::optional<std::string> jobRunId =
      args[1] == NO_JOB ? std::nullopt : std::optional<std::string>(args[1]);
  Relay relay(cwd, jobRunId);

  SpawnOptions options;
  options.argv.assign(args.begin() + 2, args.end());
  options.cwd = cwd;
  options.stdinMode = StdinMode::Null;
  passEndingSignalsOn();
  Child child;
  // A failed spawn is reported as one stderr line event, and the relay exits with 1.
  try {
    child = Child::spawn(options);
  } catch (const std::exception& e) {
    relay.line("stderr", std::string("Tovo executor failed: ") + e.what());
    return 1;
  }
  g_child.store(child.pid());

  StreamOptions stream;
  // Any LIVE_LINE_LIMIT characters fit; a longer line comes cut and is marked.
  stream.maxLineBytes = LIVE_LINE_LIMIT * 4;
  stream.onLine = [&relay](const tovo::OutputLine& line) {
    // Empty lines produce no event.
    if (line.length == 0) return;
    relay.line(line.stream == OutputStream::Stdout ? "stdout" : "stderr",
               liveLineText(line.text, line.length));
  };
  const StreamResult result = streamOutput(child, stream);
  // Cleared so a signal after the child finished is not sent to a pid that may be reused.
  g_child.store(-1);
  return result.exitCode;
}

} // namespace tovo::server
