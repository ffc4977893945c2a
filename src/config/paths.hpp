#pragma once

#include <optional>
#include <string>

// Every file and folder Tovo keeps on disk is named here and nowhere else: the project's
// workspace data folder, the user data folder and the folders under the user's home.
namespace tovo::config {

// `<cwd>/.fernwhisk`
std::string workspaceDataDir(const std::string& cwd);
// `<cwd>/.fernwhisk/ledger.jsonl`, the project's append-only run ledger.
std::string ledgerPath(const std::string& cwd);
// `<cwd>/.fernwhisk/runs`, one `<run-id>.json` per run beside its event journal.
std::string runsDir(const std::string& cwd);
std::string runStatePath(const std::string& cwd, const std::string& runId);
// `<cwd>/.fernwhisk/runs/<run-id>.events.jsonl`
std::string eventJournalPath(const std::string& cwd, const std::string& runId);
// `<cwd>/.fernwhisk/execution-locks/<run-id>.lock`
std::string executionLockPath(const std::string& cwd, const std::string& runId);
// `<cwd>/.fernwhisk/ui-launch-locks/<run-id>.lock`
std::string uiLaunchLockPath(const std::string& cwd, const std::string& runId);
// `<cwd>/.fernwhisk/receipts`, one `<name>.json` per run.
std::string receiptsDir(const std::string& cwd);
std::string receiptJsonPath(const std::string& cwd, const std::string& name);
// `<cwd>/.fernwhisk/RECEIPT.md`, the latest receipt for people.
std::string receiptMarkdownPath(const std::string& cwd);
// `<cwd>/.fernwhisk/HANDOFF.md`
std::string handoffPath(const std::string& cwd);
// `<root>/.fernwhisk/project.json`
std::string projectMetadataPath(const std::string& root);
// `<root>/.fernwhisk/objective.json`
std::string objectiveMetadataPath(const std::string& root);

// The user data folder: FERNWHISK_HOME (relative to the working directory) or ~/.fernwhisk.
// Determined once per process.
const std::string& userDir();
// Forgets the folder chosen at start-up, so a test can point FERNWHISK_HOME elsewhere.
void resetUserDirForTesting();
std::string settingsPath();
// `<user data folder>/ui-secret`, the secret that opens the UI server's API.
std::string apiSecretPath();
std::string cachedCatalogPath();
std::string catalogMetaPath();
// `<user data folder>/usage-series.json`, the recent readings of the provider's windows.
std::string usageSeriesPath();

// `<home>/.tovo/forecast-calibration.jsonl`; home defaults to the user's home folder.
std::string calibrationPath(const std::optional<std::string>& home = {});
// Where new managed workspaces are made: `<home>/Tovo Projects` for software and
// `<home>/.tovo/objectives` for every other kind of objective.
std::string managedProjectsDir(const std::string& home);
std::string managedObjectivesDir(const std::string& home);

} // namespace tovo::config
