#include "cli/job_reports.hpp"

#include "core/clock.hpp"
#include "core/text.hpp"

#include <cstdlib>

namespace tovo::cli {

namespace {

std::string nonEmptyOr(const Json& record, std::string_view key, const std::string& fallback) {
  const Json& v = memberOr(record, key);
  return v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : fallback;
}

// A reset time as local date and time; a text that is not a time is shown as it is.
std::string resetText(const std::string& iso) {
  const auto ms = parseIsoMs(iso);
  return ms ? localDateTimeText(*ms) : iso;
}

// Purchased credits: 1 decimal from 100 up, 2 from 10 up, else 3; a text that is not a number
// as it is; "available" when there is none.
std::string balanceText(const Json& balance) {
  std::string text;
  if (balance.is_number()) text = formatNumber(balance.get<double>());
  if (balance.is_string()) text = balance.get<std::string>();
  const std::string trimmed = trim(text);
  if (trimmed.empty()) return "available";
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  if (!end || *end != '\0') return text;
  return formatFixed(value, value >= 100 ? 1 : value >= 10 ? 2 : 3);
}

std::string oneDecimal(const Json& value) {
  return formatFixed(value.is_number() ? value.get<double>() : 0, 1);
}

} // namespace

void printUsage(const Json& usage, std::ostream& out) {
  out << "\n" << (stringOr(usage, "provider") == "codex" ? "Codex capacity" : "Provider capacity");
  const std::string plan = stringOr(usage, "planType");
  if (!plan.empty() && plan != "unknown") out << " · " << plan;
  out << "\n";
  if (const Json& error = memberOr(usage, "error"); error.is_string() && !error.get<std::string>().empty())
    out << "  Usage telemetry unavailable: " << error.get<std::string>() << "\n";
  const Json& windows = memberOr(usage, "windows");
  if (windows.is_array()) {
    for (const Json& w : windows) {
      const Json& remaining = memberOr(w, "remainingPercent");
      out << "  " << nonEmptyOr(w, "label", "Usage window") << ": "
          << (remaining.is_number() ? formatFixed(remaining.get<double>(), 0) + "% remaining" : "unknown");
      if (const Json& resets = memberOr(w, "resetsAt");
          resets.is_string() && !resets.get<std::string>().empty())
        out << " · resets " << resetText(resets.get<std::string>());
      out << "\n";
    }
  }
  const Json& credits = memberOr(usage, "credits");
  if (boolOr(credits, "hasCredits", false) || boolOr(credits, "unlimited", false))
    out << "  Purchased credits: "
        << (boolOr(credits, "unlimited", false) ? std::string("unlimited")
                                                : balanceText(memberOr(credits, "balance")))
        << "\n";
  if (const Json& resets = memberOr(usage, "resetCredits"); resets.is_number())
    out << "  Banked resets: " << formatNumber(resets.get<double>()) << "\n";
}

void printForecast(const Json& record, std::ostream& out) {
  const Json& forecast = memberOr(record, "forecast");
  const std::string runId = stringOr(record, "runId");
  const std::string cwd = stringOr(record, "cwd");
  out << "\nTOVO JOB FORECAST\n" << stringOr(record, "task") << "\n\n";
  out << "Expected: " << oneDecimal(memberOr(forecast, "expectedCredits")) << " credit-equivalent\n";
  out << "Likely range: " << oneDecimal(memberOr(forecast, "lowCredits")) << "–"
      << oneDecimal(memberOr(forecast, "highCredits")) << "\n";
  out << "Forecast confidence: " << nonEmptyOr(forecast, "confidenceLabel", "LOW") << " · "
      << nonEmptyOr(forecast, "calibrationMethod", "cold estimate");
  if (const double samples = numberOr(forecast, "calibrationSamples", 0); samples != 0)
    out << " · " << formatNumber(samples) << " historical route sample(s)";
  out << "\n";
  printUsage(memberOr(record, "usage"), out);

  const Json& fit = memberOr(record, "capacityFit");
  const Json& score = memberOr(fit, "score");
  out << "\nCapacity fit: " << (score.is_number() ? formatNumber(score.get<double>()) + "/100" : "—") << " · "
      << stringOr(fit, "label");
  if (const Json& coverage = memberOr(fit, "coverage"); coverage.is_number())
    out << " · " << formatNumber(coverage.get<double>()) << "× capacity index";
  out << "\n";

  out << "\nIntelligence plan:\n";
  const Json& planned = memberOr(record, "planned");
  if (planned.is_array()) {
    for (const Json& step : planned) {
      out << "  " << (boolOr(step, "internalVerification", false) ? "↳ verify" : "•") << " "
          << stringOr(step, "productStageName", stringOr(step, "name")) << " · " << stringOr(step, "model")
          << " · " << stringOr(step, "effort") << " · ~" << oneDecimal(memberOr(step, "estimatedCredits"))
          << "\n";
    }
  }
  out << "\nForecast ID: " << runId << "\n";
  if (stringOr(fit, "state") == "tight") {
    out << "Approval gate: WAIT — forecast is unlikely to complete safely inside the current allowance.\n"
        << "Recheck after capacity resets, or explicitly accept the risk with: tovo-ai approve --cwd \""
        << cwd << "\" --run-id " << runId << " --force-capacity\n";
  } else {
    out << "Approve: tovo-ai approve --cwd \"" << cwd << "\" --run-id " << runId << "\n";
  }
}

} // namespace tovo::cli
