/*
 * Builds every on-disk path as text from one of three roots: a workspace folder the caller passes,
 * the user data folder, or a home folder. All workspace paths nest under workspaceDataDir, so
 * changing that one name moves them all together. The user data folder comes from userDir, which
 * computes it on first use and caches it until resetUserDirForTesting clears it.
 */
#include "config/paths.hpp"

#include "core/api_secret.hpp"
#include "core/files.hpp"

namespace tovo::config {

namespace {

// Empty means the folder has not been computed yet; being a function-local static, it is built on
// the first call.
std::optional<std::string>& cachedUserDir() {
  static std::optional<std::string> dir;
  return dir;
}

// `~/.tovo`: the calibration samples and the managed objective folders.
std::string tovoHomeDir(const std::string& home) {
  return joinPath(home, ".tovo");
}

} // namespace

std::string workspaceDataDir(const std::string& cwd) {
  return joinPath(cwd, ".fernwhisk");
}

std::string ledgerPath(const std::string& cwd) {
  return joinPath(workspaceDataDir(cwd), "ledger.jsonl");
}

std::string runsDir(const std::string& cwd) {
  return joinPath(workspaceDataDir(cwd), "runs");
}

std::string runStatePath(const std::string& cwd, const std::string& runId) {
  return joinPath(runsDir(cwd), runId + ".json");
}

std::string eventJournalPath(const std::string& cwd, const std::string& runId) {
  return joinPath(runsDir(cwd), runId + ".events.jsonl");
}

std::string executionLockPath(const std::string& cwd, const std::string& runId) {
  return joinPath(joinPath(workspaceDataDir(cwd), "execution-locks"), runId + ".lock");
}

std::string uiLaunchLockPath(const std::string& cwd, const std::string& runId) {
  return joinPath(joinPath(workspaceDataDir(cwd), "ui-launch-locks"), runId + ".lock");
}

std::string receiptsDir(const std::string& cwd) {
  return joinPath(workspaceDataDir(cwd), "receipts");
}

std::string receiptJsonPath(const std::string& cwd, const std::string& name) {
  return joinPath(receiptsDir(cwd), name + ".json");
}

std::string receiptMarkdownPath(const std::string& cwd) {
  return joinPath(workspaceDataDir(cwd), "RECEIPT.md");
}

std::string handoffPath(const std::string& cwd) {
  return joinPath(workspaceDataDir(cwd), "HANDOFF.md");
}

std::string projectMetadataPath(const std::string& root) {
  return joinPath(workspaceDataDir(root), "project.json");
}

std::string objectiveMetadataPath(const std::string& root) {
  return joinPath(workspaceDataDir(root), "objective.json");
}

// The environment is read only while the cache is empty, so later changes to it are ignored until
// a reset. The returned reference points into the cache and is destroyed when
// resetUserDirForTesting clears it.
const std::string& userDir() {
  auto& dir = cachedUserDir();
  if (!dir) dir = userDataDirFromEnvironment();
  return *dir;
}

void resetUserDirForTesting() {
  cachedUserDir().reset();
}

std::string apiSecretPath() {
  return joinPath(userDir(), API_SECRET_FILE);
}

std::string settingsPath() {
  return joinPath(userDir(), "settings.json");
}

std::string cachedCatalogPath() {
  return joinPath(userDir(), "catalog.json");
}

std::string catalogMetaPath() {
  return joinPath(userDir(), "catalog-meta.json");
}

std::string usageSeriesPath() {
  return joinPath(userDir(), "usage-series.json");
}

std::string calibrationPath(const std::optional<std::string>& home) {
  // A given home wins; homeDir() is called only when none is passed.
  return joinPath(tovoHomeDir(home ? *home : homeDir()), "forecast-calibration.jsonl");
}

std::string managedProjectsDir(const std::string& home) {
  return joinPath(home, "Tovo Projects");
}

std::string managedObjectivesDir(const std::string& home) {
  // Unlike managedProjectsDir, this nests under the hidden `.tovo` folder that also holds the
  // calibration file.
  return joinPath(tovoHomeDir(home), "objectives");
}

} // namespace tovo::config
