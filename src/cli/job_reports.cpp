/*
 * Renders the forecast and usage reports the command line prints. printForecast reads a saved
 * forecast record through the forecast parsers and prints the totals and confidence, then the
 * usage block through printUsage, then the capacity fit and the per-step plan. It chooses the
 * approve command or the wait notice by the fit state, and it ends with a run-out line. Missing
 * numbers print as 0.0 and missing labels fall back to fixed texts, so a partial record still
 * prints whole.
 */
#include "cli/job_reports.hpp"

#include "core/clock.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "forecast/capacity.hpp"
#include "forecast/forecast_record.hpp"
#include "forecast/job_run_out.hpp"

#include <cstdlib>

namespace tovo::cli {

namespace {

// A reset time as local date and time; a text that is not a time is shown as it is.
std::string resetText(const std::string& iso) {
  // parseIsoMs gives nothing for a text that is not a time, so a value such as "soon" is printed
  // flattened to one line instead.
  const auto ms = parseIsoMs(iso);
  return ms ? localDateTimeText(*ms) : oneLineText(iso);
}

// Purchased credits: 1 decimal from 100 up, 2 from 10 up, else 3; a text that is not a number
// as it is; "available" when there is none.
std::string balanceText(const Json& balance) {
  // The text stays empty for a balance that is neither a number nor a string (null, an object),
  // and that empty text leads to "available".
  std::string text;
  if (balance.is_number()) text = formatNumber(balance.get<double>());
  if (balance.is_string()) text = oneLineText(balance.get<std::string>());
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return "available";
  // strtod must consume the whole trimmed text: "12 credits" stops at the space and is returned as
  // given, while "42.5" becomes 42.5 (from 10 up, so 2 decimals) and 7 gets 3 decimals.
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (!end || *end != '\0') return text;
  return formatFixed(value, value >= 100 ? 1 : value >= 10 ? 2 : 3);
}

// An absent value prints as 0.0.
std::string oneDecimal(std::optional<double> value) {
  return formatFixed(value.value_or(0), 1);
}

// An empty string counts as absent and takes the fallback too.
std::string nonEmpty(const std::optional<std::string>& text, const std::string& fallback) {
  return text && !text->empty() ? *text : fallback;
}

} // namespace

void printUsage(const forecast::UsageRecord& usage, std::ostream& out) {
  // Only the provider id "codex" gets a named heading; every other provider shares the generic
  // one.
  out << "\n" << (usage.provider == "codex" ? "Codex capacity" : "Provider capacity");
  const std::string plan = oneLineText(usage.planType.value_or(""));
  // A plan of "unknown" is treated like no plan, so the heading gets no suffix.
  if (!plan.empty() && plan != "unknown") out << " · " << plan;
  out << "\n";
  // The error is indented so that each of its lines stays under the heading.
  if (usage.error && !usage.error->empty())
    out << "  Usage telemetry unavailable: " << indentedText(*usage.error, "    ") << "\n";
  // A window without a remaining percentage prints "unknown", and its reset is shown only when the
  // reset text is non-empty.
  for (const forecast::UsageWindow& w : usage.windowList()) {
    out << "  " << oneLineText(nonEmpty(w.label, "Usage window")) << ": "
        << (w.remainingPercent ? formatFixed(*w.remainingPercent, 0) + "% remaining" : "unknown");
    if (w.resetsAt && !w.resetsAt->empty()) out << " · resets " << resetText(*w.resetsAt);
    out << "\n";
  }
  // The credits line appears only when credits exist or are unlimited; unlimited wins over any
  // balance.
  if (usage.credits) {
    const forecast::UsageCredits& credits = *usage.credits;
    const bool unlimited = credits.unlimited.value_or(false);
    if (credits.hasCredits.value_or(false) || unlimited)
      out << "  Purchased credits: " << (unlimited ? std::string("unlimited") : balanceText(credits.balance))
          << "\n";
  }
  if (usage.resetCredits) out << "  Banked resets: " << formatNumber(*usage.resetCredits) << "\n";
}

void printForecast(const Json& record, std::ostream& out) {
  const forecast::ForecastSummary summary = forecast::forecastSummaryFromJson(memberOr(record, "forecast"));
  const std::string runId = stringOr(record, "runId");
  const std::string cwd = stringOr(record, "cwd");
  out << "\nTOVO JOB FORECAST\n" << stringOr(record, "task") << "\n\n";
  out << "Expected: " << oneDecimal(summary.expectedCredits) << " credit-equivalent\n";
  out << "Likely range: " << oneDecimal(summary.lowCredits) << "–" << oneDecimal(summary.highCredits) << "\n";
  out << "Forecast confidence: " << nonEmpty(summary.confidenceLabel, "LOW") << " · "
      << nonEmpty(summary.calibrationMethod, "cold estimate");
  // A calibration sample count that is absent or zero leaves the sample clause out.
  if (const double samples = summary.calibrationSamples.value_or(0); samples != 0)
    out << " · " << formatNumber(samples) << " historical route sample(s)";
  out << "\n";
  printUsage(forecast::usageRecordFromJson(memberOr(record, "usage")), out);

  const forecast::CapacityFit fit = forecast::capacityFitFromJson(memberOr(record, "capacityFit"));
  // Without a score the fit shows an em dash, and the label follows even when it is empty.
  out << "\nCapacity fit: " << (fit.score ? formatNumber(*fit.score) + "/100" : "—") << " · "
      << fit.label.value_or("");
  if (fit.coverage) out << " · " << formatNumber(*fit.coverage) << "× capacity index";
  out << "\n";

  out << "\nIntelligence plan:\n";
  // Verification steps are marked "↳ verify". The name comes from productStageName first, then
  // name.
  for (const forecast::PlannedStep& step : forecast::plannedStepsFromJson(memberOr(record, "planned"))) {
    out << "  " << (step.internalVerification.value_or(false) ? "↳ verify" : "•") << " "
        << oneLineText(step.productStageName.value_or(step.name.value_or(""))) << " · "
        << step.model.value_or("") << " · " << step.effort.value_or("") << " · ~"
        << oneDecimal(step.estimatedCredits) << "\n";
  }
  out << "\nForecast ID: " << runId << "\n";
  // Only a Tight fit withholds the plain approve command; its command carries --force-capacity so
  // the user takes the risk explicitly.
  if (fit.state == forecast::FitState::Tight) {
    out << "Approval gate: WAIT — forecast is unlikely to complete safely inside the current allowance.\n"
        << "Recheck after capacity resets, or explicitly accept the risk with: tovo-ai approve --cwd \""
        << cwd << "\" --run-id " << runId << " --force-capacity\n";
  } else {
    out << "Approve: tovo-ai approve --cwd \"" << cwd << "\" --run-id " << runId << "\n";
  }
  // One timestamp feeds both jobRunOut and jobRunOutLine, so the projection and its wording refer
  // to the same moment.
  const std::int64_t now = nowMs();
  // The planned steps are parsed a second time here; their count serves as the number of turns for
  // the run-out projection.
  const std::size_t turns = forecast::plannedStepsFromJson(memberOr(record, "planned")).size();
  out << forecast::jobRunOutLine(forecast::jobRunOut(summary.expectedCredits.value_or(0), turns,
                                                     forecast::usageRecordFromJson(memberOr(record, "usage")),
                                                     forecast::recentTurnSamples(cwd), now),
                                 now)
      << "\n";
}

// Every line is measured against the same moment, so the projections stay consistent with each
// other.
void printRunOut(const std::vector<forecast::RunOutProjection>& projections, std::ostream& out) {
  const std::int64_t now = nowMs();
  for (const auto& p : projections)
    out << "  " << forecast::runOutLine(p, now) << "\n";
}

} // namespace tovo::cli
