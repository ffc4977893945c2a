/*
 * Records the user's beta-diagnostics choice in the settings and posts JSON payloads to an
 * evidence endpoint. betaDiagnosticsStatus turns the settings into a fixed-shape status object,
 * and setBetaDiagnostics writes the choice and returns that status for the settings as written.
 * The two share functions build their payload from the stored settings and the current time and
 * pass it to postBetaPayload. postBetaPayload sends nothing for a null payload and maps each
 * transport or HTTP failure to a reason string.
 */
#include "diagnostics/diagnostics.hpp"

#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "diagnostics/payload.hpp"

namespace tovo::diagnostics {

namespace {

std::string endpoint() {
  // The variable is read on every call, so a set, non-empty value overrides the default without a
  // restart.
  if (auto url = envNonEmpty("TOVO_BETA_EVIDENCE_URL")) return *url;
  return DEFAULT_BETA_EVIDENCE_URL;
}

Json notShared(const char* reason) {
  return {{"shared", false}, {"reason", reason}};
}

} // namespace

Json betaDiagnosticsStatus(const std::optional<Json>& settingsIn) {
  // Settings passed in by the caller avoid rereading the stored ones, as when setBetaDiagnostics
  // hands over what it just wrote.
  const Json settings = settingsIn ? *settingsIn : config::readSettings();
  const Json& enabled = memberOr(settings, "betaDiagnosticsEnabled");
  const Json& installId = memberOr(settings, "betaDiagnosticsInstallId");
  const Json& decidedAt = memberOr(settings, "betaDiagnosticsDecidedAt");
  // decided is true once any boolean is stored, so a stored false means the user declined. enabled
  // is true only for a literal true, and an empty install id is reported as null.
  return {{"decided", enabled.is_boolean()},
          {"enabled", enabled == Json(true)},
          {"installId", installId.is_string() && !installId.get<std::string>().empty() ? installId : Json()},
          {"decidedAt", decidedAt.is_string() ? decidedAt : Json()},
          {"endpoint", endpoint()}};
}

Json setBetaDiagnostics(bool enabled) {
  const Json current = config::readSettings();
  Json next = {{"betaDiagnosticsEnabled", enabled}, {"betaDiagnosticsDecidedAt", nowIso()}};
  const Json& installId = memberOr(current, "betaDiagnosticsInstallId");
  const bool hasId = installId.is_string() && !installId.get<std::string>().empty();
  // An id is created only when enabling without a usable one; turning diagnostics off never
  // creates one.
  if (enabled && !hasId) next["betaDiagnosticsInstallId"] = uuidV4();
  return betaDiagnosticsStatus(config::writeSettings(next));
}

Json postBetaPayload(const Json& payload, const std::string& url) {
  // Checked before the request is built, so a null payload never reaches the network.
  if (payload.is_null()) return notShared("disabled");
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"content-type", "application/json"},
                     {"user-agent", std::string("Tovo/") + VERSION},
                     {"x-tovo-beta-evidence", "1"}};
  request.body = dumpLine(payload);
  request.timeoutMs = BETA_POST_TIMEOUT_MS;
  const HttpResponse response = httpRequest(request);
  if (response.error) {
    // Failures are classified by the prefix of httpRequest's error message, and any other message
    // counts as a network error.
    if (startsWith(*response.error, "could not load libcurl")) return notShared("fetch_unavailable");
    if (startsWith(*response.error, "request timed out")) return notShared("timeout");
    return notShared("network_error");
  }
  // Any status outside 200–299 is reported together with its code.
  if (response.status < 200 || response.status > 299) {
    Json result = notShared("http_error");
    result["status"] = response.status;
    return result;
  }
  return {{"shared", true}, {"status", response.status}};
}

Json maybeShareBetaReceipt(const Json& receipt) {
  return postBetaPayload(buildBetaEvidencePayload(receipt, config::readSettings(), nowMs()), endpoint());
}

Json shareBetaFeedback(const Json& receipt, const std::string& outcome, const std::string& note) {
  const Json payload = buildBetaFeedbackPayload(receipt, outcome, note, config::readSettings(), nowMs());
  return postBetaPayload(payload, endpoint());
}

} // namespace tovo::diagnostics
