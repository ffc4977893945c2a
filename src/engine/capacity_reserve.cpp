#include "engine/capacity_reserve.hpp"

#include "diagnostics/diagnostics.hpp"
#include "engine/run.hpp"
#include "forecast/capacity.hpp"

namespace tovo::engine {

namespace {

constexpr std::int64_t TURN_USAGE_TIMEOUT_MS = 3500;

bool warnedBefore(const Run& run) {
  for (const Json& entry : run.ledger().readCurrent())
    if (stringOr(entry, "kind") == "handoff_reserve_warning") return true;
  return false;
}

std::string percentText(const Json& value) {
  return value.is_number() ? formatNumber(value.get<double>()) : std::string("?");
}

Json resetTimeOf(const Json& reserve, const Json& usage) {
  const Json& fromReserve = memberOr(memberOr(reserve, "limitingWindow"), "resetsAt");
  if (fromReserve.is_string()) return fromReserve;
  const Json& fromUsage = memberOr(memberOr(usage, "limitingWindow"), "resetsAt");
  if (fromUsage.is_string()) return fromUsage;
  return nullptr;
}

} // namespace

std::optional<PauseResult> maybePauseForCapacityReserve(Run& run, const TurnPoint& point) {
  const config::Config& config = run.config();
  if (!config.handoffReserveEnabled) return std::nullopt;
  const Json usage = run.readUsage(TURN_USAGE_TIMEOUT_MS);
  const Json reserve =
      forecast::capacityReserveStatus(usage, config.handoffReservePercent, config.handoffWarningPercent);
  const bool shouldPause = boolOr(reserve, "shouldPause", false);
  const Json& reservePercent = memberOr(reserve, "reservePercent");

  if (boolOr(reserve, "shouldWarn", false) && !shouldPause && !warnedBefore(run)) {
    const Json& remaining = memberOr(reserve, "remainingPercent");
    run.ledger().add({{"kind", "handoff_reserve_warning"},
                      {"stage", point.stage},
                      {"remainingPercent", remaining},
                      {"reservePercent", reservePercent},
                      {"usage", usage},
                      {"message", "Provider capacity is low; Tovo will protect the final " +
                                      percentText(reservePercent) + "% for continuity."}});
    run.print("⚠ Capacity low · " +
              (remaining.is_number() ? formatFixed(remaining.get<double>(), 0) : std::string("?")) +
              "% remaining · " + percentText(reservePercent) + "% handoff reserve protected");
  }
  if (!shouldPause) return std::nullopt;

  const bool exhausted = memberOr(usage, "available") == Json(false);
  PauseRequest p;
  p.phase = point.phase;
  p.nextIndex = point.index;
  p.reason = exhausted ? "usage_limit" : "handoff_reserve";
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
  hooks.shareDiagnostics = [](const Json& receipt) { return diagnostics::maybeShareBetaReceipt(receipt); };
  return hooks;
}

} // namespace tovo::engine
