#include "launcher/launcher.hpp"

#include "launcher/desktop.hpp"
#include "launcher/search_path.hpp"
#include "launcher/spawn.hpp"
#include "launcher/status_probe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <exception>

extern char** environ;

namespace tovo::launcher {

namespace {

class LogFile {
public:
  explicit LogFile(const std::string& path)
      : m_fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~LogFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::optional<int> fd() const { return m_fd >= 0 ? std::optional<int>(m_fd) : std::nullopt; }

private:
  int m_fd;
};

} // namespace

std::vector<std::string> childEnvironment(const std::string& agentPath, const std::string& runtimePath) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    env.emplace_back(*e);
  if (!agentPath.empty()) env.push_back(CODEX_BIN_ENTRY + agentPath);
  // Of two entries for one key the child sees the later one: the agent found now beats a stale
  // inherited FERNWHISK_CODEX_BIN.
  return lastEntryWins(withExecutablePath(env, {agentPath, runtimePath}));
}

int runLauncher(PayloadBytes payload) {
  std::string root;
  try {
    root = ensureBundledApp(payload);
  } catch (const std::exception& e) {
    showDialog(std::string("Tovo couldn't unpack its bundled application files.\n\n") + e.what());
    return 0;
  }

  const int port = preferredPort();
  if (tovoServerAlive(port)) {
    openBrowser("http://127.0.0.1:" + std::to_string(port));
    return 0;
  }

  // The application is an executable of its own and needs no runtime; a Node.js that is found
  // still goes on the search path, since agents installed through npm need it.
  const std::string runtimePath = findExecutable("node");
  const std::string portArgument = portInUse(port) ? "0" : std::to_string(port);

  StartSpec spec;
  spec.argv = {root + "/" + MARKER, "ui", "--port", portArgument};
  spec.cwd = userHome();
  spec.env = childEnvironment(findExecutable("codex"), runtimePath);

  const std::string log = logPath();
  const LogFile logFile(log);
  spec.outputFd = logFile.fd();
  pid_t child = -1;
  {
    SignalForwarder forwarder;
    try {
      child = startProgram(spec);
    } catch (const std::exception& e) {
      showDialog(std::string("Tovo couldn't start its local UI.\n\n") + e.what() + "\n\nLog: " + log);
      return 0;
    }
    forwarder.forwardTo(child);
    waitProgram(child);
  }
  return 0;
}

} // namespace tovo::launcher
