#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>

namespace tovo::diagnostics {

inline constexpr const char* DEFAULT_BETA_EVIDENCE_URL =
    "https://diagnostics.tovo-ai.dev/api/tovo-beta-evidence";
inline constexpr std::int64_t BETA_POST_TIMEOUT_MS = 4500;

// {decided, enabled, installId, decidedAt, endpoint} of the given settings (default: the stored
// ones). The endpoint is TOVO_BETA_EVIDENCE_URL when set, else the default.
Json betaDiagnosticsStatus(const std::optional<Json>& settings = std::nullopt);
// Stores the user's choice (and, the first time it is switched on, a new install id that is kept
// from then on) and gives the status of the settings as written.
Json setBetaDiagnostics(bool enabled);

// Posts a payload to the endpoint: {shared, status} or {shared: false, reason[, status]} with
// reason "disabled" (null payload, no network access), "fetch_unavailable", "http_error",
// "timeout" or "network_error". Never fails.
Json postBetaPayload(const Json& payload, const std::string& endpoint);
// Builds the run-complete payload of a receipt with the stored settings and posts it.
Json maybeShareBetaReceipt(const Json& receipt);
// Builds the feedback payload and posts it; an invalid outcome fails before any network access.
Json shareBetaFeedback(const Json& receipt, const std::string& outcome, const std::string& note);

} // namespace tovo::diagnostics
