#include "launcher/launcher.hpp"

#include "launcher/desktop.hpp"
#include "launcher/install_roots.hpp"
#include "launcher/search_path.hpp"
#include "launcher/status_probe.hpp"
#include "launcher/ui_child.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <exception>
#include <optional>

extern char** environ;

namespace tovo::launcher {

namespace {

// The dialog goes on after its first sentence with the reason in lower case, as it always has.
std::string startFailure(std::string reason) {
  if (startsWith(reason, "Could not start ")) reason[0] = 'c';
  return reason;
}

} // namespace

std::vector<std::string> childEnvironment(const std::string& agentPath, const std::string& runtimePath) {
  std::vector<std::string> env;
  // The agent found now beats a stale inherited FERNWHISK_CODEX_BIN.
  for (char** e = environ; e && *e; ++e)
    if (agentPath.empty() || !startsWith(*e, CODEX_BIN_ENTRY)) env.emplace_back(*e);
  if (!agentPath.empty()) env.push_back(CODEX_BIN_ENTRY + agentPath);
  return withExecutablePath(env, {agentPath, runtimePath});
}

int runLauncher(PayloadBytes payload, std::string_view buildId) {
  std::optional<LaunchLock> lock;
  std::string root;
  try {
    const std::string folder = installFolder();
    lock.emplace(folder);
    root = ensureBundledApp(payload, buildId);
    if (lock->held()) removeOlderBuilds(folder, root);
  } catch (const std::exception& e) {
    if (lock) lock->release();
    showDialog(std::string("Tovo couldn't unpack its bundled application files.\n\n") + e.what());
    return 0;
  }

  // Sent with every probe: a server that refuses it belongs to another account, and this launch
  // starts one of its own on another port.
  const std::optional<std::string> secret = userApiSecret();
  // The port a server started by an earlier launch took comes first: with the preferred port
  // held by another program it is the only way back to that server.
  const int port = preferredPort();
  const std::string portFile = portPath();
  const std::optional<int> recorded = recordedPort(portFile);
  if (recorded && *recorded != port) {
    if (tovoServerAlive(*recorded, secret)) {
      lock->release();
      openBrowser(pageAddress(*recorded, secret));
      return 0;
    }
    removeFile(portFile);
  }
  if (tovoServerAlive(port, secret)) {
    lock->release();
    openBrowser(pageAddress(port, secret));
    return 0;
  }

  // The application is an executable of its own and needs no runtime; a Node.js that is found
  // still goes on the search path, since agents installed through npm need it.
  const std::string runtimePath = findExecutable("node");
  const std::string portArgument = portInUse(port) ? "0" : std::to_string(port);

  UiServerStart start;
  start.argv = {root + "/" + MARKER, "ui", "--port", portArgument};
  start.cwd = userHome();
  start.env = childEnvironment(findExecutable("codex"), runtimePath);
  start.logPath = logPath();
  start.portPath = portFile;
  try {
    runUiServer(start, *lock);
  } catch (const std::exception& e) {
    lock->release();
    showDialog("Tovo couldn't start its local UI.\n\n" + startFailure(e.what()) +
               "\n\nLog: " + start.logPath);
  }
  return 0;
}

} // namespace tovo::launcher
