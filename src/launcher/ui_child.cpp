#include "launcher/ui_child.hpp"

#include "launcher/signal_forwarder.hpp"
#include "launcher/status_probe.hpp"

#include "core/api_secret.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tovo::launcher {

namespace {

constexpr std::string_view START_LINE = "Tovo UI · http://127.0.0.1:";

// Releases the launch lock after UI_START_WAIT_MS unless stopped first.
class LockDeadline {
public:
  explicit LockDeadline(LaunchLock& lock)
      : m_thread([this, &lock] {
          std::unique_lock<std::mutex> guard(m_mutex);
          m_wake.wait_for(guard, std::chrono::milliseconds(UI_START_WAIT_MS), [this] { return m_stopped; });
          lock.release();
        }) {}
  ~LockDeadline() {
    {
      const std::lock_guard<std::mutex> guard(m_mutex);
      m_stopped = true;
    }
    m_wake.notify_one();
    m_thread.join();
  }
  LockDeadline(const LockDeadline&) = delete;
  LockDeadline& operator=(const LockDeadline&) = delete;

private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stopped = false;
  std::thread m_thread;
};

} // namespace

std::optional<int> listeningPort(std::string_view line) {
  if (!startsWith(line, START_LINE)) return std::nullopt;
  std::string_view rest = line.substr(START_LINE.size());
  const size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    // The address may carry the user's secret, and nothing else.
    const std::string_view query = rest.substr(slash);
    const std::string prefix = std::string("/?") + API_SECRET_PARAM + "=";
    if (!startsWith(query, prefix) || query.size() == prefix.size() ||
        query.find_first_not_of("0123456789abcdef", prefix.size()) != std::string_view::npos)
      return std::nullopt;
    rest = rest.substr(0, slash);
  }
  return portNumber(rest);
}

std::string withoutSecret(std::string_view line) {
  if (!listeningPort(line)) return std::string(line);
  return std::string(line.substr(0, line.find('/', START_LINE.size())));
}

std::optional<int> recordedPort(const std::string& portPath) {
  const auto text = readFile(portPath);
  return text ? portNumber(trim(*text)) : std::nullopt;
}

void runUiServer(const UiServerStart& start, LaunchLock& lock) {
  SpawnOptions options;
  options.argv = start.argv;
  options.cwd = start.cwd;
  options.environment = start.env;
  options.stdinMode = StdinMode::Null;

  std::optional<int> port;
  StreamOptions stream;
  stream.onLine = [&](const OutputLine& line) {
    // One write per line, so lines of launches that share the log never mix; a full disk costs
    // the line, not the server.
    try {
      appendLine(start.logPath, withoutSecret(line.text));
    } catch (const std::exception&) {
    }
    if (port || line.stream != OutputStream::Stdout) return;
    if ((port = listeningPort(line.text))) {
      try {
        writeFileAtomic(start.portPath, std::to_string(*port) + "\n");
      } catch (const std::exception&) {
        // The next launch then probes the preferred port only.
      }
      lock.release();
    }
  };

  {
    SignalForwarder forwarder;
    Child server = Child::spawn(options);
    // Started while the forwarder holds the signals, so they are never taken on its thread.
    const LockDeadline deadline(lock);
    forwarder.forwardTo(server.pid());
    streamOutput(server, stream);
  }
  lock.release();
  if (port && recordedPort(start.portPath) == port) removeFile(start.portPath);
}

} // namespace tovo::launcher
