/*
 * Checks provider capacity before each turn and installs that check as a loop hook.
 * maybePauseForCapacityReserve reads usage through the run with a short timeout and lets
 * capacityReserveStatus classify it against the configured reserve and warning shares. The warning
 * is written to the ledger once per run; a pause is a PauseRequest built from the TurnPoint and
 * handed to run.pause. standardLoopHooks pairs this check with diagnostics sharing at completion.
 */
#include "engine/capacity_reserve.hpp"

#include "diagnostics/diagnostics.hpp"
#include "engine/run.hpp"
#include "forecast/capacity.hpp"
#include "forecast/usage.hpp"
#include "records/ledger_entry.hpp"

namespace tovo::engine {

namespace {

constexpr std::int64_t TURN_USAGE_TIMEOUT_MS = 3500;

bool warnedBefore(const Run& run) {
  for (const Json& entry : run.ledger().readCurrent())
    if (records::kindOf(entry) == records::LedgerKind::HandoffReserveWarning) return true;
  return false;
}

std::string percentText(std::optional<double> value) {
  return value ? formatNumber(*value) : std::string("?");
}

Json resetTimeOf(const forecast::CapacityReserve& reserve, const forecast::UsageRecord& usage) {
  // The reserve's limiting window is tried before the usage's; the first with a reset time wins,
  // otherwise null.
  for (const auto* window : {&reserve.limitingWindow, &usage.limitingWindow})
    if (*window && (*window)->resetsAt) return *(*window)->resetsAt;
  return nullptr;
}

} // namespace

std::optional<PauseResult> maybePauseForCapacityReserve(Run& run, const TurnPoint& point) {
  const config::Config& config = run.config();
  if (!config.handoffReserveEnabled) return std::nullopt;
  const forecast::UsageRecord usage = run.readUsage(TURN_USAGE_TIMEOUT_MS);
  const forecast::CapacityReserve reserve =
      forecast::capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
  const bool shouldPause = reserve.pauses();
  const std::optional<double> reservePercent = reserve.reservePercent;

  // No warning is written on the call that pauses.
  if (reserve.warns() && !shouldPause && !warnedBefore(run)) {
    const std::optional<double> remaining = reserve.remainingPercent;
    run.ledger().add(records::HandoffReserveWarningEntry{
        point.stage, orNull(remaining), orNull(reservePercent), forecast::toJson(usage),
        "Provider capacity is low; Tovo will protect the final " + percentText(reservePercent) +
            "% for continuity."});
    run.print("⚠ Capacity low · " + (remaining ? formatFixed(*remaining, 0) : std::string("?")) +
              "% remaining · " + percentText(reservePercent) + "% handoff reserve protected");
  }
  if (!shouldPause) return std::nullopt;

  // A provider known to be unavailable pauses as a usage limit with its own message; otherwise it
  // is the protected reserve.
  const bool exhausted = usage.knownUnavailable();
  PauseRequest p;
  p.phase = point.phase;
  // Pointing nextIndex at this turn makes a resume start with the turn that was not run.
  p.nextIndex = point.index;
  p.reason = exhausted ? records::PauseReason::UsageLimit : records::PauseReason::HandoffReserve;
  p.stage = point.stage;
  p.executionStep = point.executionStep.empty() ? point.stage : point.executionStep;
  p.resetAt = resetTimeOf(reserve, usage);
  p.message = exhausted ? "Provider capacity is exhausted."
                        : "Tovo protected the final " + percentText(reservePercent) +
                              "% of provider capacity and stopped before starting another model turn.";
  p.reserve = reserve;
  p.usage = usage;
  p.threadId = run.threadId;
  p.ledgerMessage = exhausted ? "Provider capacity exhausted; local continuation handoff written."
                              : "Handoff reserve reached before the next provider turn; local continuation "
                                "handoff written.";
  p.ledgerResetAt = true;
  p.lines.head = {std::string("\n⏸ ") + (exhausted ? "Capacity" : "Handoff reserve") + " paused"};
  p.lines.projectFiles = true;
  p.lines.expectedReset = true;
  p.lines.continueLine = true;
  return run.pause(p);
}

LoopHooks standardLoopHooks() {
  LoopHooks hooks;
  hooks.capacityReserve = maybePauseForCapacityReserve;
  // Failures of this hook are caught by completeRun, which then records the run as not shared.
  hooks.shareDiagnostics = [](const Json& receipt) { return diagnostics::maybeShareBetaReceipt(receipt); };
  return hooks;
}

} // namespace tovo::engine
