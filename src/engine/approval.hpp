#pragma once

#include "config/config.hpp"
#include "core/json.hpp"
#include "engine/loop.hpp"

#include <optional>
#include <string>

namespace tovo::engine {

inline constexpr std::int64_t GATE_USAGE_TIMEOUT_MS = 4500;
inline constexpr std::int64_t RECOVERY_USAGE_TIMEOUT_MS = 3500;
// The code of the error an approval refused for tight capacity throws; a reset may clear it.
inline constexpr const char* TIGHT_CAPACITY_CODE = "TOVO_TIGHT_CAPACITY";

// What the entries below may be given instead of the live usage read and standard output.
struct JobOptions {
  UsageReader usageReader;
  LinePrinter print;
  std::function<void(const OutputLine&)> agentOutput; // as LoopOptions::agentOutput
};

// Approves a forecast awaiting approval and runs it, holding the run's execution lock throughout.
// Capacity is read again first: a tight fit refuses (and is saved with the forecast) unless the
// config allows tight capacity. Gives the run result, or a pause result ({status: "paused", ...}).
Json executeForecastRun(const std::string& cwd, const std::string& runId, const config::Config& config,
                        const JobOptions& options = {});

// Continues a paused run, or takes over a run left "running" by a dead executor, under the run's
// execution lock; without a run ID the newest paused run, else the newest running one. Gives the
// run result, a pause result, {status: "waiting_capacity", runId, state, usage, reserve} while a
// capacity pause still lacks capacity, or {status: "complete", runId, state, alreadyComplete: true,
// usage} for a finished run.
Json resumeFernwhisk(const std::string& cwd, const std::optional<std::string>& runId,
                     const config::Config& config, const JobOptions& options = {});

// The command that continues a saved job, as the job's own lines print it:
// tovo-ai resume --cwd "<cwd>" --run-id <id>
std::string resumeCommandText(const std::string& cwd, const std::string& runId);

} // namespace tovo::engine
