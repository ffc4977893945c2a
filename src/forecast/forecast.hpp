#pragma once

#include "config/config.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tovo::forecast {

inline constexpr std::int64_t FORECAST_USAGE_TIMEOUT_MS = 4500;

// The forecast refused to spend capacity: code "HANDOFF_RESERVE" or "CAPACITY_EXHAUSTED", with the
// usage record and the capacity reserve status it judged.
class CapacityRefusal : public Error {
public:
  CapacityRefusal(const std::string& message, std::string code, UsageRecord usage, CapacityReserve reserve)
      : Error(message, std::move(code)), m_usage(std::move(usage)), m_reserve(std::move(reserve)) {}
  const UsageRecord& usage() const { return m_usage; }
  const CapacityReserve& reserve() const { return m_reserve; }

private:
  UsageRecord m_usage;
  CapacityReserve m_reserve;
};

struct ForecastOptions {
  Json objectiveKind = nullptr;
  Json workspaceKind = nullptr;
  // A usage record the caller already read (it saves the first of the two reads).
  std::optional<UsageRecord> usageBefore;
  // Empty: the provider's live usage read.
  UsageReader usageReader;
};

// Analyses a job before anything runs: the affordability check, one read-only scout turn, the
// execution steps with their routes and estimates, the repair allowance, the likely range and
// confidence from calibration, and the capacity fit. Saves it as a run state awaiting approval
// on the scout's thread and gives that record. Fails with a CapacityRefusal before any agent
// turn when the allowance is exhausted or the handoff reserve is reached, and with the scout's
// failure otherwise.
Json forecastJob(const std::string& task, const std::string& cwd, const config::Config& config,
                 const ForecastOptions& options = {});

} // namespace tovo::forecast
