/*
 * Turns a run's ledger entries and provider usage snapshots into a receipt payload, renders it as
 * Markdown and writes both into the project. buildReceiptPayload filters entries by run id, sums
 * token usage over run-turn entries, and derives the model route and allowance movement.
 * renderReceiptMarkdown reads only that payload and prints "unavailable" or a default wherever a
 * value is missing. writeRunReceipt checks the run id before touching the disk, then writes the
 * JSON and then the Markdown.
 */
#include "engine/receipt.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "engine/record_text.hpp"
#include "records/ledger_entry.hpp"
#include "records/run_id.hpp"
#include "records/run_state.hpp"

#include <optional>
#include <vector>

namespace tovo::engine {

namespace {

// Keeps a number as it is and turns anything else into null, so the payload carries no non-numeric
// amount.
Json numberOrNull(const Json& value) {
  return value.is_number() ? value : Json();
}

// A missing or non-numeric count adds 0 to the sums.
double countOf(const Json& usage, const char* key) {
  const Json& v = memberOr(usage, key);
  return v.is_number() ? v.get<double>() : 0;
}

// The smallest known remaining share among the usage record's windows.
Json limitingRemaining(const Json& usage) {
  std::optional<double> least;
  const Json& windows = memberOr(usage, "windows");
  if (windows.is_array()) {
    for (const Json& w : windows) {
      const Json& r = memberOr(w, "remainingPercent");
      // Windows without a numeric remainingPercent are skipped; e.g. 40 and 12 give 12, and no
      // numeric window at all gives null.
      if (r.is_number() && (!least || r.get<double>() < *least)) least = r.get<double>();
    }
  }
  return least ? Json(*least) : Json();
}

std::string percentLine(const Json& share) {
  // Rounded to a whole number with halves going up, e.g. 12.5 prints "13% remaining".
  return share.is_number() ? wholeText(share.get<double>()) + "% remaining" : "unavailable";
}

std::string creditLine(const Json& credits) {
  // Three decimals, e.g. 1.25 prints "1.250 credit-equivalent".
  return credits.is_number() ? fixedText(credits.get<double>(), 3) + " credit-equivalent" : "unavailable";
}

std::string countLine(const Json& value) {
  return value.is_number() ? wholeText(value.get<double>()) : "unavailable";
}

} // namespace

std::string routeText(const Json& model, const Json& effort) {
  const std::string m = textOf(model);
  const std::string e = textOf(effort);
  // An empty or null part reads "unknown", e.g. a null model with effort "high" gives
  // "unknown·high".
  return (m.empty() ? "unknown" : m) + "·" + (e.empty() ? "unknown" : e);
}

Json buildReceiptPayload(const Json& args) {
  const Json& runIdValue = memberOr(args, "runId");
  // A missing, non-string or empty runId means the receipt covers every entry.
  const bool allRuns = !runIdValue.is_string() || runIdValue.get_ref<const std::string&>().empty();
  std::vector<Json> entries;
  const Json& all = memberOr(args, "entries");
  if (all.is_array()) {
    for (const Json& e : all) {
      if (allRuns || memberOr(e, "runId") == runIdValue) entries.push_back(e);
    }
  }

  Json startedAt;
  Json completedAt;
  int turns = 0;
  Json route = Json::array();
  double input = 0, cached = 0, output = 0, reasoning = 0;
  for (const Json& e : entries) {
    const auto kind = records::kindOf(e);
    // startedAt is the first run-start entry's time and completedAt the last run-complete entry's
    // time; only run entries count as turns and add usage.
    if (kind == records::LedgerKind::RunStart && startedAt.is_null()) startedAt = memberOr(e, "at");
    if (kind == records::LedgerKind::RunComplete) completedAt = memberOr(e, "at");
    if (kind != records::LedgerKind::Run) continue;
    ++turns;
    const std::string text = routeText(memberOr(e, "model"), memberOr(e, "effort"));
    // Only consecutive repeats collapse, e.g. turns a, a, b, a give the route a, b, a and
    // modelSwitches 2.
    if (route.empty() || route.back() != text) route.push_back(text);
    const Json& usage = memberOr(e, "usage");
    input += countOf(usage, "input_tokens");
    cached += countOf(usage, "cached_input_tokens");
    output += countOf(usage, "output_tokens");
    reasoning += countOf(usage, "reasoning_output_tokens");
  }
  // With no run-complete entry, the receipt shows the time it was built.
  if (completedAt.is_null()) completedAt = nowIso();

  Json tokens = Json::object();
  tokens["input"] = input;
  tokens["cachedInput"] = cached;
  tokens["output"] = output;
  tokens["reasoningOutput"] = reasoning;
  // Clamped at 0, so a cached count above the input count cannot give a negative value.
  tokens["nonCachedInput"] = std::max(0.0, input - cached);

  const Json start = limitingRemaining(memberOr(args, "usageBefore"));
  const Json end = limitingRemaining(memberOr(args, "usageAfter"));
  Json allowance = Json::object();
  allowance["startRemainingPercent"] = start;
  allowance["endRemainingPercent"] = end;
  // Start minus end, e.g. 80 then 65 gives 15; the result is negative if the allowance grew, and
  // null unless both ends are known.
  allowance["consumedPercentagePoints"] =
      start.is_number() && end.is_number() ? Json(start.get<double>() - end.get<double>()) : Json();

  Json forecast;
  const Json& f = memberOr(args, "forecast");
  // A non-object forecast stays null; otherwise only these four members are copied.
  if (f.is_object()) {
    forecast = Json::object();
    for (const char* key : {"expectedCredits", "lowCredits", "highCredits", "confidenceLabel"})
      forecast[key] = memberOr(f, key);
  }

  Json actual = Json::object();
  actual["estimatedCreditEquivalent"] = numberOrNull(memberOr(args, "estimatedCredits"));
  actual["providerCostUsd"] = numberOrNull(memberOr(args, "providerCostUsd"));

  Json payload = Json::object();
  payload["schema"] = RECEIPT_SCHEMA;
  // The raw runId value, which may be null or empty when the receipt covers all entries.
  payload["runId"] = runIdValue;
  payload["provider"] = memberOr(args, "provider");
  payload["task"] = memberOr(args, "task");
  payload["startedAt"] = startedAt;
  payload["completedAt"] = completedAt;
  payload["turns"] = turns;
  payload["route"] = route;
  payload["modelSwitches"] = std::max<int>(0, static_cast<int>(route.size()) - 1);
  payload["tokens"] = tokens;
  payload["allowance"] = allowance;
  payload["forecast"] = forecast;
  payload["actual"] = actual;
  // Copied only when it is an object; otherwise the payload holds null.
  payload["quality"] = memberOr(args, "quality").is_object() ? args["quality"] : Json();
  normalizeNumbers(payload);
  return payload;
}

std::string renderReceiptMarkdown(const Json& payload) {
  // A missing or empty member prints "unavailable".
  auto valueOr = [&](const char* key) {
    const std::string text = memberText(payload, key);
    return text.empty() ? std::string("unavailable") : text;
  };
  std::vector<std::string> routeParts;
  for (const Json& r : memberList(payload, "route"))
    routeParts.push_back(textOf(r));
  const Json& tokens = memberOr(payload, "tokens");
  const Json& allowance = memberOr(payload, "allowance");
  const Json& quality = memberOr(payload, "quality");
  const Json& consumed = memberOr(allowance, "consumedPercentagePoints");
  const Json& cost = memberOr(memberOr(payload, "actual"), "providerCostUsd");
  const std::string risk = memberText(quality, "residualRisk");

  // Repair cycles and retries print 0 when absent, residual risk prints "unknown", and the
  // provider cost prints in dollars with four decimals.
  std::vector<std::string> lines = {
      "# Tovo run receipt",
      "",
      "Run ID: " + valueOr("runId"),
      "Provider: " + valueOr("provider"),
      "Started: " + valueOr("startedAt"),
      "Completed: " + valueOr("completedAt"),
      "",
      "## Execution",
      "",
      "- Provider turns: " + countLine(memberOr(payload, "turns")),
      "- Intelligence route: " + (routeParts.empty() ? std::string("unavailable") : join(routeParts, " → ")),
      "- Model/intelligence changes: " + countLine(memberOr(payload, "modelSwitches")),
      "- Input tokens: " + countLine(memberOr(tokens, "input")),
      "- Cached input tokens: " + countLine(memberOr(tokens, "cachedInput")),
      "- Non-cached input tokens: " + countLine(memberOr(tokens, "nonCachedInput")),
      "- Output tokens: " + countLine(memberOr(tokens, "output")),
      "- Reasoning output tokens: " + countLine(memberOr(tokens, "reasoningOutput")),
      "",
      "## Capacity",
      "",
      "- Start limiting-window capacity: " + percentLine(memberOr(allowance, "startRemainingPercent")),
      "- End limiting-window capacity: " + percentLine(memberOr(allowance, "endRemainingPercent")),
      "- Observed allowance movement: " +
          (consumed.is_number() ? wholeText(consumed.get<double>()) + " percentage points" : "unavailable"),
      "",
      "Provider allowance percentages and Tovo credit-equivalent estimates are different measurements and "
      "are not "
      "interchangeable.",
      "",
      "## Quality control",
      "",
      "- Repair cycles: " +
          (memberOr(quality, "repairCycles").is_number() ? countLine(quality["repairCycles"]) : "0"),
      "- Verification retries: " +
          (memberOr(quality, "retries").is_number() ? countLine(quality["retries"]) : "0"),
      "- Residual risk: " + (risk.empty() ? std::string("unknown") : risk),
      "",
      "## Forecast and actual",
      "",
      "- Forecast: " + creditLine(memberOr(memberOr(payload, "forecast"), "expectedCredits")),
      "- Actual measured estimate: " +
          creditLine(memberOr(memberOr(payload, "actual"), "estimatedCreditEquivalent")),
      "- Provider-reported cost: " +
          (cost.is_number() ? "$" + fixedText(cost.get<double>(), 4) + " USD" : "unavailable"),
      "",
      "This receipt is local Tovo metadata. It does not copy project source files.",
  };
  return join(lines, "\n") + "\n";
}

Json writeRunReceipt(const std::string& cwd, const Json& args) {
  // The project root is cwd resolved against the process's current directory.
  const std::string project = resolvePath(currentDir(), cwd);
  const std::string runId = stringOr(args, "runId");
  // The run id is checked before any directory or file is created; an empty id is allowed, and its
  // JSON is filed under "unknown".
  if (!runId.empty() && !records::isPlainRunId(runId))
    throw Error("Tovo run ID is not a plain name: " + runId);
  const std::string dir = config::receiptsDir(project);
  ensureDir(dir);
  const Json payload = buildReceiptPayload(args);
  const std::string jsonPath =
      config::receiptJsonPath(project, runId.empty() ? std::string("unknown") : runId);
  // The Markdown path depends only on the project, so each receipt replaces the previous
  // RECEIPT.md, while JSON receipts are kept per run id.
  const std::string mdPath = config::receiptMarkdownPath(project);
  // The JSON is written first, so if the Markdown write fails, the new JSON is already in place.
  writeFileAtomic(jsonPath, dumpFile(payload));
  writeFileAtomic(mdPath, renderReceiptMarkdown(payload));
  Json receipt = Json::object();
  receipt["path"] = mdPath;
  receipt["jsonPath"] = jsonPath;
  receipt["payload"] = payload;
  return receipt;
}

} // namespace tovo::engine
