#pragma once

#include "agents/failure_kind.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/process.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::agents {

// One agent turn as the callers describe it; every adapter reads the fields it understands.
struct ProviderRequest {
  std::string cwd;
  std::string prompt;
  std::string model;
  std::string effort = "medium";
  std::string sandbox = "read-only";
  std::string approvalPolicy = "never";
  std::optional<std::string> outputSchema;
  std::optional<std::string> threadId;
  bool skipGitRepoCheck = false;
  bool ephemeral = false;
  // The thread's token total as the agent reported it after the previous turn (that result's
  // `threadUsage`). Codex reports a resumed thread's running total; this lets the adapter give
  // the turn's own share. Null: the adapter derives it where it can.
  Json previousThreadUsage;
  // Not part of the record: every output line of the agent as it arrives (live progress), and
  // a flag that ends the turn early when it becomes true.
  std::function<void(const OutputLine&)> onOutputLine;
  const std::atomic<bool>* cancel = nullptr;

  Json toJson() const;
  static ProviderRequest fromJson(const Json& j);
};

// One shell command the agent completed during a turn.
struct CommandExecution {
  std::string command;
  std::optional<double> exitCode;
  std::string status;
  std::string output;            // the last COMMAND_OUTPUT_CHARS characters
  std::int64_t outputLength = 0; // characters of the whole output
  std::vector<std::string> evidenceMarkers;

  Json toJson() const;
  static CommandExecution fromJson(const Json& j);
};

inline constexpr size_t COMMAND_OUTPUT_CHARS = 4000;

// Builds the record from the command's whole output: the markers are collected before the
// output is cut, so long test output cannot push a proof marker out of the record.
CommandExecution makeCommandExecution(std::string command, std::optional<double> exitCode, std::string status,
                                      std::string_view wholeOutput);

struct ProviderResult {
  int exitCode = 1;
  std::optional<std::string> threadId;
  std::string finalMessage;
  Json events = Json::array();
  std::vector<CommandExecution> commandExecutions;
  Json usage;       // this turn's token usage record, or null
  Json threadUsage; // Codex: the record exactly as the agent reported it (the thread's total)
  std::optional<double> costUsd;
  std::optional<std::string> failureMessage;
  std::optional<FailureKind> failureKind;
  std::string stderrText;
  std::string stdoutText;
  std::int64_t durationMs = 0;
  std::vector<std::string> command;

  // Keys "stdout"/"stderr" hold the streams; `threadUsage` is written only when set. A failure
  // kind this version does not know reads as "other".
  Json toJson() const;
  static ProviderResult fromJson(const Json& j);
};

// Runs one turn on the configured provider: "claude" reaches the Claude adapter, every other
// provider the Codex adapter. Fails when the program cannot be started or on a thread mismatch.
ProviderResult runProvider(const config::Config& config, const ProviderRequest& request);

// "usage_limit" and "auth": the job pauses and the model probes stop.
bool isGlobalProviderBlocker(std::optional<FailureKind> kind);
// A failure of the channel rather than evidence that the task needs more intelligence.
bool isNonTaskProviderFailure(std::optional<FailureKind> kind);
// The provider entry's shortLabel, else its label, else the provider id, else "Provider".
std::string providerLabel(const config::Config& config);

} // namespace tovo::agents
