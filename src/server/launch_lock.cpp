#include "server/launch_lock.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "server/live_events.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <unistd.h>

namespace tovo::server {

namespace {

// Whether the holder named in an existing lock file may still be running.
bool holderAlive(const std::string& path) {
  const auto text = readFile(path);
  if (!text) return true;
  const auto parsed = parseJsonText(*text);
  if (!parsed || !parsed->is_object()) return true; // being written by another server right now
  const Json& pid = memberOr(*parsed, "pid");
  if (pid.is_null()) return true;
  // Only a positive whole number names a process; anything else is no holder at all.
  if (pid.is_number_float() && pid.get<double>() != std::trunc(pid.get<double>())) return false;
  const auto value = integerOf<pid_t>(pid);
  if (!value || *value <= 0) return false;
  return processAlive(*value);
}

} // namespace

std::string uiLaunchLockPath(const std::string& cwd, const std::string& runId) {
  requireTovoRunId(runId);
  return config::uiLaunchLockPath(cwd, runId);
}

UiLaunchLock::UiLaunchLock(UiLaunchLock&& other) noexcept
    : m_path(std::move(other.m_path)), m_token(std::move(other.m_token)) {
  other.m_path.clear();
}

UiLaunchLock& UiLaunchLock::operator=(UiLaunchLock&& other) noexcept {
  if (this != &other) {
    release();
    m_path = std::move(other.m_path);
    m_token = std::move(other.m_token);
    other.m_path.clear();
  }
  return *this;
}

void UiLaunchLock::release() noexcept {
  if (m_path.empty()) return;
  const std::string path = std::move(m_path);
  m_path.clear();
  try {
    const auto text = readFile(path);
    if (!text) return;
    const auto parsed = parseJsonText(*text);
    // Another server may have taken the lock over after this one's holder was judged gone.
    if (parsed && stringOr(*parsed, "token") == m_token) removeFile(path);
  } catch (...) {
  }
}

UiLaunchLock acquireUiLaunchLock(const std::string& cwd, const std::string& runId) {
  const std::string path = uiLaunchLockPath(cwd, runId);
  ensureDir(dirName(path));
  const std::string token = uuidV4();
  Json content = Json::object();
  content["pid"] = static_cast<std::int64_t>(::getpid());
  content["token"] = token;
  content["startedAt"] = nowIso();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (createExclusive(path, dumpLine(content) + "\n", 0600)) return UiLaunchLock(path, token);
    if (holderAlive(path) || attempt == 1)
      throw Error("Another Tovo window already owns this run. Reconnect to its live execution instead of "
                  "starting a duplicate.",
                  ALREADY_EXECUTING_CODE);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      throw Error("Could not remove a stale UI launch lock: " + std::string(std::strerror(errno)));
  }
  throw Error("Could not take the UI launch lock");
}

} // namespace tovo::server
