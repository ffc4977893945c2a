/*
 * Builds the two opt-in beta diagnostics payloads from a run receipt and the settings: the
 * run-complete evidence and the user's run feedback. Both start from envelope, which stamps the
 * schema, event, send time, install id and a receipt id hashed from the install id and run id. The
 * evidence payload then adds platform, provider label, execution counts, usage figures and quality
 * counts. Each figure passes through a helper that turns unusable input into null, zero, "unknown"
 * or a dropped element rather than failing. Neither payload is built unless sharingOn finds
 * diagnostics switched on with a non-empty install id.
 */
#include "diagnostics/payload.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>

namespace tovo::diagnostics {

namespace {

// sanitizeRoute and sanitizeCauses stop as soon as their output reaches these caps, so valid
// elements after the cap are dropped; the note cap is applied after trimming.
constexpr size_t MAX_ROUTE_ELEMENTS = 24;
constexpr size_t MAX_CAUSES = 20;
constexpr size_t MAX_NOTE_CHARS = 800;

// Reading a value as a number: a number as it is, a text that holds exactly one decimal number
// as that number; anything else (null included) is not a number.
std::optional<double> asNumber(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string text = trim(value.get<std::string>());
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    // The whole trimmed text must be consumed: " 7 " trims to "7" and gives 7, while "12abc"
    // leaves end on 'a' and is not a number.
    const double v = std::strtod(text.c_str(), &end);
    if (end && *end == '\0') return v;
  }
  return std::nullopt;
}

// The text of a list element, the way it would print.
std::string elementText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return formatNumber(value.get<double>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "null";
  // Arrays and objects both print as "[object]", so sanitizeRoute and sanitizeCauses reject them
  // through their patterns.
  return "[object]";
}

// A text member, "unknown" when empty, cut to `limit` characters.
std::string labelText(const Json& value, size_t limit) {
  // Null becomes the empty text and so "unknown"; a number or boolean keeps its printed form, e.g.
  // true gives "true".
  std::string text =
      value.is_string() ? value.get<std::string>() : (value.is_null() ? "" : elementText(value));
  if (text.empty()) text = "unknown";
  // The text is made valid UTF-8 before firstChars cuts it to the limit (32 for the confidence
  // label, 40 for the provider).
  return firstChars(sanitizeUtf8(text), limit);
}

std::string installIdOf(const Json& settings) {
  const Json& id = memberOr(settings, "betaDiagnosticsInstallId");
  return id.is_string() ? id.get<std::string>() : std::string();
}

bool sharingOn(const Json& settings) {
  // Only the boolean true switches sharing on, so the text "true" does not; an empty or non-text
  // install id also keeps it off.
  return memberOr(settings, "betaDiagnosticsEnabled") == Json(true) && !installIdOf(settings).empty();
}

std::string receiptIdOf(const std::string& installId, const Json& receipt) {
  const Json& runId = memberOr(receipt, "runId");
  const std::string id = runId.is_string() && !runId.get<std::string>().empty() ? runId.get<std::string>()
                                                                                : std::string("unknown");
  // Hashing install id and run id together gives one stable id per run without sending the run id;
  // the first 32 hex characters are kept. A receipt without a run id hashes "installId:unknown",
  // so all such receipts of one install share an id.
  return sha256Hex(installId + ":" + id).substr(0, 32);
}

Json platformRecord() {
  std::string os = "unknown";
  std::string arch = "unknown";
  utsname names{};
  // If uname fails, os and arch both stay "unknown"; otherwise the machine names are mapped, e.g.
  // "x86_64" becomes "x64" and "aarch64" becomes "arm64", and unmapped names pass through.
  if (::uname(&names) == 0) {
    os = toLowerAscii(names.sysname);
    arch = names.machine;
    if (arch == "x86_64" || arch == "amd64") arch = "x64";
    if (arch == "aarch64") arch = "arm64";
    if (arch == "i386" || arch == "i686") arch = "ia32";
  }
  return {{"os", os}, {"arch", arch}, {"node", std::string("native-") + VERSION}};
}

// The members every payload begins with.
Json envelope(const char* event, const std::string& installId, const Json& receipt, std::int64_t nowMs) {
  return {{"schema", BETA_EVIDENCE_SCHEMA},
          {"event", event},
          {"sentAt", isoFromMs(nowMs)},
          {"installationId", installId},
          {"receiptId", receiptIdOf(installId, receipt)},
          {"tovoVersion", VERSION}};
}

Json sanitizedQuality(const Json& source) {
  // A non-object source is read as an empty object, giving zero counts, risk "unknown" and a
  // passed gate.
  const Json& q = source.is_object() ? source : Json::object();
  auto count = [&](const char* key) { return nonNegativeInteger(memberOr(q, key)); };
  std::string risk = "unknown";
  // The lowercased value is kept only when it is one of the five known levels: "HIGH" becomes
  // "high", "severe" stays "unknown".
  if (const Json& r = memberOr(q, "residualRisk"); r.is_string()) {
    const std::string lowered = toLowerAscii(r.get<std::string>());
    for (const char* known : {"none", "low", "medium", "high", "unknown"})
      if (lowered == known) risk = lowered;
  }
  Json out = Json::object();
  // Anything but an explicit false, including a missing member, counts as passed.
  out["qualityGatePassed"] = memberOr(q, "qualityGatePassed") != Json(false);
  out["repairCycles"] = count("repairCycles");
  // The source member "retries" is sent under the name "verificationRetries".
  out["verificationRetries"] = count("retries");
  out["retryCauses"] = sanitizeCauses(memberOr(q, "retryCauses"));
  out["residualRisk"] = risk;
  for (const char* key : {"verificationPasses", "counterexamplesFound", "regressionTestsAdded",
                          "adversarialChecksReported", "adversarialChecksMatched", "reportedTestCommands",
                          "matchedTestCommands", "observedTestCommands", "failedCommandExecutions"})
    out[key] = count(key);
  return out;
}

Json usageRecord(const Json& receipt) {
  const Json& tokens = memberOr(receipt, "tokens");
  const Json& allowance = memberOr(receipt, "allowance");
  const Json& forecast = memberOr(receipt, "forecast");
  const Json& actual = memberOr(receipt, "actual");
  Json usage = Json::object();
  usage["tokens"] = Json::object();
  for (const char* key : {"input", "cachedInput", "nonCachedInput", "output", "reasoningOutput"})
    usage["tokens"][key] = finiteOrNull(memberOr(tokens, key));
  usage["allowance"] = Json::object();
  for (const char* key : {"startRemainingPercent", "endRemainingPercent", "consumedPercentagePoints"})
    usage["allowance"][key] = finiteOrNull(memberOr(allowance, key));
  // A null forecast stays null; any other value gets the four members, each figure null unless it
  // is a finite number.
  if (forecast.is_null()) {
    usage["forecast"] = nullptr;
  } else {
    usage["forecast"] = {{"expectedCredits", finiteOrNull(memberOr(forecast, "expectedCredits"))},
                         {"lowCredits", finiteOrNull(memberOr(forecast, "lowCredits"))},
                         {"highCredits", finiteOrNull(memberOr(forecast, "highCredits"))},
                         {"confidenceLabel", labelText(memberOr(forecast, "confidenceLabel"), 32)}};
  }
  usage["actual"] = {
      {"estimatedCreditEquivalent", finiteOrNull(memberOr(actual, "estimatedCreditEquivalent"))},
      {"providerCostUsd", finiteOrNull(memberOr(actual, "providerCostUsd"))}};
  return usage;
}

} // namespace

Json finiteOrNull(const Json& value) {
  const auto n = asNumber(value);
  // Non-numbers, NaN and infinities become null; the text "2.5" becomes 2.5.
  if (!n || !std::isfinite(*n)) return nullptr;
  return *n;
}

std::int64_t nonNegativeInteger(const Json& value) {
  const auto n = asNumber(value);
  // The negated comparison also catches NaN, so NaN, zero and negatives give 0, as does a value
  // toInteger cannot convert.
  if (!n || !(*n > 0)) return 0;
  return toInteger<std::int64_t>(*n).value_or(0);
}

Json sanitizeRoute(const Json& route) {
  // Besides letters and digits, the pattern allows . _ : + / - the middle dot and space, 1 to 120
  // characters after trimming; a non-matching element is skipped, not shortened.
  static const Regex allowed("^[a-zA-Z0-9._:+/\\-· ]{1,120}$");
  Json out = Json::array();
  if (!route.is_array()) return out;
  for (const Json& element : route) {
    const std::string text = trim(elementText(element));
    if (!isValidUtf8(text) || !allowed.test(text)) continue;
    out.push_back(text);
    if (out.size() == MAX_ROUTE_ELEMENTS) break;
  }
  return out;
}

Json sanitizeCauses(const Json& causes) {
  static const Regex allowed("^[a-z0-9._-]{1,64}$");
  std::vector<std::string> texts;
  if (causes.is_array()) {
    // An array contributes each element's printed text; an object contributes only its keys, so
    // {"timeout": 3} yields "timeout".
    for (const Json& c : causes)
      texts.push_back(elementText(c));
  } else if (causes.is_object()) {
    for (const auto& [key, _] : causes.items())
      texts.push_back(key);
  }
  Json out = Json::array();
  for (const std::string& raw : texts) {
    // Lowercasing comes before matching, so "Timeout" is kept as "timeout", while "bad cause"
    // (with a space) is dropped.
    const std::string text = toLowerAscii(trim(raw));
    if (!isValidUtf8(text) || !allowed.test(text)) continue;
    out.push_back(text);
    if (out.size() == MAX_CAUSES) break;
  }
  return out;
}

Json cleanNote(const std::string& note) {
  std::string kept;
  for (char32_t cp : decodeUtf8(note)) {
    // Removes C0 controls other than tab, line feed and carriage return, plus DEL; code points
    // from 0x80 upward are kept.
    const bool control = (cp <= 0x1F && cp != U'\t' && cp != U'\n' && cp != U'\r') || cp == 0x7F;
    if (!control) appendUtf8(kept, cp);
  }
  // Trimming after removal means a note of only controls and blanks comes out null.
  const std::string text = firstChars(trim(kept), MAX_NOTE_CHARS);
  if (text.empty()) return nullptr;
  return text;
}

Json buildBetaEvidencePayload(const Json& receipt, const Json& settings, std::int64_t nowMs) {
  // With sharing off, nothing of the receipt is read.
  if (!sharingOn(settings)) return nullptr;
  Json payload = envelope("run_complete", installIdOf(settings), receipt, nowMs);
  payload["platform"] = platformRecord();
  payload["provider"] = labelText(memberOr(receipt, "provider"), 40);
  payload["execution"] = {{"turns", nonNegativeInteger(memberOr(receipt, "turns"))},
                          {"route", sanitizeRoute(memberOr(receipt, "route"))},
                          {"modelSwitches", nonNegativeInteger(memberOr(receipt, "modelSwitches"))}};
  payload["usage"] = usageRecord(receipt);
  payload["quality"] = sanitizedQuality(memberOr(receipt, "quality"));
  return payload;
}

Json buildBetaFeedbackPayload(const Json& receipt, const std::string& outcome, const std::string& note,
                              const Json& settings, std::int64_t nowMs) {
  // Matching is case-insensitive: "YES" passes as "yes".
  const std::string verdict = toLower(outcome);
  // The outcome is checked before sharingOn, so a bad outcome throws even when sharing is off.
  if (verdict != "yes" && verdict != "partly" && verdict != "no")
    throw Error("Feedback outcome must be yes, partly or no.");
  if (!sharingOn(settings)) return nullptr;
  Json payload = envelope("run_feedback", installIdOf(settings), receipt, nowMs);
  payload["outcome"] = verdict;
  payload["note"] = cleanNote(note);
  return payload;
}

} // namespace tovo::diagnostics
