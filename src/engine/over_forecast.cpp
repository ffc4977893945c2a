/*
 * Checks, before a provider turn, whether a run's spend has passed what the user approved, and
 * pauses the run with a handoff if it has. The switch comes from the run's config, falling back to
 * the settings file. The approved amount is rebuilt from the ledger on every call by replaying run
 * spend, over-forecast pauses and resumes in order, so no state is kept between calls.
 */
#include "engine/over_forecast.hpp"

#include "config/settings.hpp"
#include "engine/run.hpp"
#include "forecast/forecast_record.hpp"
#include "records/ledger_entry.hpp"

namespace tovo::engine {

namespace {

std::string credits(double value) {
  return formatFixed(value, 3);
}

} // namespace

// A boolean under config.extra decides either way. Otherwise only a literal true in the settings
// turns the pause on; a missing or non-boolean value leaves it off.
bool pauseOverForecastEnabled(const config::Config& config) {
  const Json& flag = memberOr(config.extra, "pauseOverForecast");
  if (flag.is_boolean()) return flag.get<bool>();
  return memberOr(config::readSettings(), "pauseOverForecast") == Json(true);
}

std::optional<PauseResult> maybePauseOverForecast(Run& run, const TurnPoint& point) {
  if (!pauseOverForecastEnabled(run.config()) || !run.planState) return std::nullopt;
  const auto high = forecast::forecastSummaryFromJson(run.planState->forecast.value_or(Json())).highCredits;
  // A missing, zero or negative high figure leaves nothing to compare spend against, so the run
  // never pauses.
  if (!high || *high <= 0) return std::nullopt;

  double spent = 0;
  double approved = *high;
  // Spend at an over-forecast pause not yet continued (a flag and a value rather than an optional:
  // g++ 12 at -O3 wrongly reports the optional's value as maybe uninitialised).
  bool paused = false;
  double pausedAt = 0;
  // Example with a high figure of 10: runs total 12, so a pause records spent 12. After the
  // resume, approved becomes 12 + 10 = 22, and the next pause waits until spend exceeds 22. A
  // resume with no open over-forecast pause changes nothing.
  for (const Json& e : run.ledger().readCurrent()) {
    const auto kind = records::kindOf(e);
    if (kind == records::LedgerKind::Run) {
      if (auto c = finiteNumberOpt(e, "estimatedCredits")) spent += *c;
    } else if (kind == records::LedgerKind::RunPaused &&
               parse<records::PauseReason>(stringOr(e, "reason")) == records::PauseReason::OverForecast) {
      // Uses the spend written into the pause entry, and falls back to the total summed so far.
      pausedAt = finiteNumberOpt(e, "spent").value_or(spent);
      paused = true;
    } else if (kind == records::LedgerKind::RunResumed && paused) {
      approved = pausedAt + *high;
      paused = false;
    }
  }
  if (!(spent > approved)) return std::nullopt;

  // While approved still equals the high figure, the message names the forecast itself; otherwise
  // it names the re-approved total.
  const bool first = approved == *high;
  PauseRequest p;
  p.phase = point.phase;
  p.nextIndex = point.index;
  p.reason = records::PauseReason::OverForecast;
  p.stage = point.stage;
  p.executionStep = point.executionStep.empty() ? point.stage : point.executionStep;
  p.message = "Spend reached " + credits(spent) + " credits, past the " +
              (first ? "approved forecast's high figure of " + credits(*high) + " credits"
                     : "re-approved " + credits(approved) +
                           " credits (the spend at the last approval plus the "
                           "forecast's high figure)") +
              ". Continue the run to approve further spend.";
  p.threadId = run.threadId;
  p.ledgerMessage =
      "Spend passed the approved forecast; paused before the next provider turn for re-approval.";
  p.ledgerExtra = {{"spent", spent}, {"approved", approved}, {"forecastHigh", *high}};
  p.lines.head = {"\n⏸ Over forecast paused · spent " + credits(spent) + " of " + credits(approved) +
                      " approved credits",
                  "Continuing approves further spend; the run waits for you."};
  p.lines.projectFiles = true;
  p.lines.continueLine = true;
  return run.pause(p);
}

} // namespace tovo::engine
