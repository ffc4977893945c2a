#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <string>

namespace tovo::diagnostics {

inline constexpr const char* BETA_EVIDENCE_SCHEMA = "tovo.beta.evidence.v1";

// The run-complete payload of a receipt (the receipt payload of a completed run), or null when
// the settings do not have diagnostics on with an install id. Only counts, model and effort
// identifiers, token, allowance and forecast figures are taken from the receipt; its objective
// and every other text stay behind.
Json buildBetaEvidencePayload(const Json& receipt, const Json& settings, std::int64_t nowMs);
// The run-feedback payload: the user's verdict ("yes", "partly" or "no", any case) and a cleaned
// note; null under the same condition. Fails with "Feedback outcome must be yes, partly or no."
Json buildBetaFeedbackPayload(const Json& receipt, const std::string& outcome, const std::string& note,
                              const Json& settings, std::int64_t nowMs);

// The sanitising rules, exposed for the preview and the tests.
Json finiteOrNull(const Json& value);
std::int64_t nonNegativeInteger(const Json& value);
Json sanitizeRoute(const Json& route);
Json sanitizeCauses(const Json& causes);
// Control characters removed (tab, line feed and carriage return kept), trimmed, at most 800
// characters; null when nothing is left.
Json cleanNote(const std::string& note);

} // namespace tovo::diagnostics
