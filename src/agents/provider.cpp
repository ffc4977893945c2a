/*
 * Converts the provider request, command and result records to and from JSON, builds command
 * records from raw output, sends a turn to the Claude or Codex adapter, and classifies failure
 * kinds and provider labels. Callers describe a turn with ProviderRequest, and runProvider picks
 * the adapter and program from the config. The adapter's ProviderResult carries one
 * CommandExecution per completed command. Each toJson pairs with a fromJson that fills any missing
 * or wrongly shaped key from a default, so partial records still load.
 */
#include "agents/provider.hpp"

#include "agents/claude.hpp"
#include "agents/codex.hpp"
#include "agents/protocol.hpp"
#include "core/text.hpp"

#include <cmath>

namespace tovo::agents {

namespace {} // namespace

// Optional fields are left out when unset, except threadId, which is always written and is null
// when empty. The onOutputLine callback and the cancel flag are never written.
Json ProviderRequest::toJson() const {
  Json j = Json::object();
  j["cwd"] = cwd;
  j["prompt"] = prompt;
  j["model"] = model;
  j["effort"] = effort;
  j["sandbox"] = sandbox;
  j["approvalPolicy"] = approvalPolicy;
  if (outputSchema) j["outputSchema"] = *outputSchema;
  j["threadId"] = orNull(threadId);
  if (skipGitRepoCheck) j["skipGitRepoCheck"] = true;
  if (ephemeral) j["ephemeral"] = true;
  if (!previousThreadUsage.is_null()) j["previousThreadUsage"] = previousThreadUsage;
  return j;
}

// Missing effort, sandbox and approvalPolicy keep the struct defaults ("medium", "read-only",
// "never") because each current value is passed as the fallback. previousThreadUsage is taken only
// when it is an object and otherwise stays null.
ProviderRequest ProviderRequest::fromJson(const Json& j) {
  ProviderRequest r;
  r.cwd = stringOr(j, "cwd");
  r.prompt = stringOr(j, "prompt");
  r.model = stringOr(j, "model");
  r.effort = stringOr(j, "effort", r.effort);
  r.sandbox = stringOr(j, "sandbox", r.sandbox);
  r.approvalPolicy = stringOr(j, "approvalPolicy", r.approvalPolicy);
  r.outputSchema = stringOpt(j, "outputSchema");
  r.threadId = stringOpt(j, "threadId");
  r.skipGitRepoCheck = boolOr(j, "skipGitRepoCheck", false);
  r.ephemeral = boolOr(j, "ephemeral", false);
  const Json& prev = memberOr(j, "previousThreadUsage");
  if (prev.is_object()) r.previousThreadUsage = prev;
  return r;
}

Json CommandExecution::toJson() const {
  Json j = Json::object();
  j["command"] = command;
  j["exitCode"] = orNull(exitCode);
  j["status"] = status;
  j["output"] = output;
  j["outputLength"] = outputLength;
  j["evidenceMarkers"] = evidenceMarkers;
  normalizeNumbers(j);
  return j;
}

CommandExecution CommandExecution::fromJson(const Json& j) {
  CommandExecution c;
  c.command = stringOr(j, "command");
  c.exitCode = finiteNumberOpt(j, "exitCode");
  c.status = stringOr(j, "status");
  c.output = stringOr(j, "output");
  c.outputLength = integerOr<std::int64_t>(j, "outputLength", 0);
  c.evidenceMarkers = stringList(memberOr(j, "evidenceMarkers"));
  return c;
}

// Markers and length come from the whole text and only the stored output is cut. For example,
// 10000 characters of output give outputLength 10000 and an output that holds the last 4000
// characters.
CommandExecution makeCommandExecution(std::string command, std::optional<double> exitCode, std::string status,
                                      std::string_view wholeOutput) {
  CommandExecution c;
  c.command = std::move(command);
  c.exitCode = exitCode;
  c.status = std::move(status);
  c.evidenceMarkers = collectEvidenceMarkers(wholeOutput);
  c.outputLength = static_cast<std::int64_t>(charCount(wholeOutput));
  c.output = lastChars(wholeOutput, COMMAND_OUTPUT_CHARS);
  return c;
}

// Each command record is written through CommandExecution::toJson, so fromJson below can rebuild
// it with CommandExecution::fromJson.
Json ProviderResult::toJson() const {
  Json j = Json::object();
  j["exitCode"] = exitCode;
  j["threadId"] = orNull(threadId);
  j["finalMessage"] = finalMessage;
  j["events"] = events;
  Json runs = Json::array();
  for (const auto& c : commandExecutions)
    runs.push_back(c.toJson());
  j["commandExecutions"] = std::move(runs);
  j["usage"] = usage;
  if (!threadUsage.is_null()) j["threadUsage"] = threadUsage;
  j["costUsd"] = orNull(costUsd);
  j["failureMessage"] = orNull(failureMessage);
  j["failureKind"] = failureKind ? Json(toString(*failureKind)) : Json(nullptr);
  j["stderr"] = stderrText;
  j["stdout"] = stdoutText;
  j["durationMs"] = durationMs;
  j["command"] = command;
  return j;
}

ProviderResult ProviderResult::fromJson(const Json& j) {
  ProviderResult r;
  // A record with no exit code reads as 1, the same as the struct default, so it never reads as a
  // success.
  r.exitCode = integerOr<int>(j, "exitCode", 1);
  r.threadId = stringOpt(j, "threadId");
  r.finalMessage = stringOr(j, "finalMessage");
  // Events, usage and threadUsage are taken only when they have the expected array or object
  // shape. Otherwise the defaults stay: an empty events array and null usage records.
  const Json& events = memberOr(j, "events");
  if (events.is_array()) r.events = events;
  const Json& runs = memberOr(j, "commandExecutions");
  if (runs.is_array())
    for (const auto& c : runs)
      r.commandExecutions.push_back(CommandExecution::fromJson(c));
  const Json& usage = memberOr(j, "usage");
  if (usage.is_object()) r.usage = usage;
  const Json& threadUsage = memberOr(j, "threadUsage");
  if (threadUsage.is_object()) r.threadUsage = threadUsage;
  r.costUsd = finiteNumberOpt(j, "costUsd");
  r.failureMessage = stringOpt(j, "failureMessage");
  if (const auto kind = stringOpt(j, "failureKind"))
    r.failureKind = parse<FailureKind>(*kind).value_or(FailureKind::Other);
  r.stderrText = stringOr(j, "stderr");
  r.stdoutText = stringOr(j, "stdout");
  r.durationMs = integerOr<std::int64_t>(j, "durationMs", 0);
  r.command = stringList(memberOr(j, "command"));
  return r;
}

// Claude uses providerBinary, or "claude" when that is empty. Every other provider tries
// providerBinary, then codexBinary, then "codex". For example, an empty providerBinary and a set
// codexBinary run codexBinary.
ProviderResult runProvider(const config::Config& config, const ProviderRequest& request) {
  if (config.provider == "claude")
    return runClaude(config.providerBinary.empty() ? "claude" : config.providerBinary, request);
  std::string program = config.providerBinary;
  if (program.empty()) program = config.codexBinary;
  if (program.empty()) program = "codex";
  return runCodex(program, request);
}

bool isGlobalProviderBlocker(std::optional<FailureKind> kind) {
  // Uses the Codex classification whatever provider ran the turn.
  return isGlobalCodexBlocker(kind);
}

bool isNonTaskProviderFailure(std::optional<FailureKind> kind) {
  // Extends the Codex set with Permissions. An empty kind compares unequal to Permissions, so it
  // counts only if the Codex check accepts it.
  return isNonTaskCodexFailure(kind) || kind == FailureKind::Permissions;
}

std::string providerLabel(const config::Config& config) {
  // Keys are tried in order, and an empty label is skipped like a missing one.
  for (const char* key : {"shortLabel", "label"}) {
    std::string label = stringOr(config.providerSpec, key);
    if (!label.empty()) return label;
  }
  return config.provider.empty() ? "Provider" : config.provider;
}

} // namespace tovo::agents
