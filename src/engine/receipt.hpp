#pragma once

#include "core/json.hpp"

#include <string>

namespace tovo::engine {

inline constexpr const char* RECEIPT_SCHEMA = "tovo.run.receipt.v1";

// The receipt payload of a run: counts, routes, token sums, allowance movement, forecast and
// quality figures, and the objective as `task`; never prompts, agent output or file content.
// `args`: runId, provider, task, entries (ledger entries; only the run's own are used, all
// when no runId is given), usageBefore, usageAfter, forecast, quality, estimatedCredits,
// providerCostUsd. Every member but entries may be absent or null.
Json buildReceiptPayload(const Json& args);
// The human-readable RECEIPT.md for a payload.
std::string renderReceiptMarkdown(const Json& payload);
// Writes `.fernwhisk/receipts/<run-id>.json` and `.fernwhisk/RECEIPT.md` (each replaced whole)
// and gives {path, jsonPath, payload}.
Json writeRunReceipt(const std::string& cwd, const Json& args);

// "model·effort"
std::string routeText(const Json& model, const Json& effort);

} // namespace tovo::engine
