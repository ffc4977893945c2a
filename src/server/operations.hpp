#pragma once

#include "config/config.hpp"
#include "core/json.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace tovo::server {

// The application operations the routes call that live in higher layers or are supplied by the
// caller. An operation left empty answers its routes with an error saying it is not available.
struct Operations {
  // Reads a provider's live usage record for a configuration, within the time limit.
  std::function<Json(const config::Config& config, std::int64_t timeoutMs)> readUsage;
  // The job forecast: saves an awaiting-approval run state and gives back the forecast record.
  // `options`: objectiveKind, workspaceKind, usageBefore.
  std::function<Json(const std::string& task, const std::string& cwd, const config::Config& config,
                     const Json& options)>
      forecastJob;
  // {path, summaries} of a project's run history, newest first, at most `limit` runs (a limit
  // that is not a positive number takes the history's default).
  std::function<Json(const std::string& cwd, double limit)> historySummary;
  // Beta diagnostics: the status record, switching it, the payload a receipt would give, and
  // sharing the user's verdict on a run ({shared, status or reason}).
  std::function<Json()> betaDiagnosticsStatus;
  std::function<Json(bool enabled)> setBetaDiagnostics;
  std::function<Json(const Json& receipt, const Json& settings)> buildBetaEvidencePayload;
  std::function<Json(const Json& receipt, const std::string& outcome, const std::string& note)>
      shareBetaFeedback;
};

// The operations available in this build (usage reads from the provider; the rest as they land).
Operations defaultOperations();

} // namespace tovo::server
