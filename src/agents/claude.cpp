#include "agents/claude.hpp"

#include "agents/agent_process.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <cmath>
#include <initializer_list>
#include <map>
#include <set>

namespace tovo::agents {

namespace {

const char* const READ_ONLY_TOOLS = "Read,Glob,Grep";
const char* const WRITE_TOOLS = "Read,Glob,Grep,Edit,Write,Bash";

// Claude counts cache reads and cache writes apart from input_tokens; the shared record counts
// every input token of the turn in input_tokens, as the Codex record does.
struct Tokens {
  double input = 0, cached = 0, output = 0;
  void add(const Json& usage) {
    input += numberOr(usage, "input_tokens", 0) + numberOr(usage, "cache_read_input_tokens", 0) +
             numberOr(usage, "cache_creation_input_tokens", 0);
    cached += numberOr(usage, "cache_read_input_tokens", 0);
    output += numberOr(usage, "output_tokens", 0);
  }
  Json toJson() const {
    Json j = {{"input_tokens", input}, {"cached_input_tokens", cached}, {"output_tokens", output}};
    normalizeNumbers(j);
    return j;
  }
};

std::string toolResultText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& part : content) {
    if (part.is_string())
      parts.push_back(part.get<std::string>());
    else
      parts.push_back(stringOr(part, "text"));
  }
  return join(parts, "\n");
}

std::optional<std::string> resultFailure(const Json& ev) {
  if (auto text = stringOpt(ev, "result"); text && !text->empty()) return text;
  // A turn that never reached the model (an unknown session, too many turns) has no `result`
  // text; its reasons come as a list.
  const Json& errors = memberOr(ev, "errors");
  if (errors.is_array()) {
    std::vector<std::string> texts;
    for (const auto& e : errors)
      if (e.is_string() && !e.get<std::string>().empty()) texts.push_back(e.get<std::string>());
    if (!texts.empty()) return join(texts, "; ");
  }
  if (auto text = stringOpt(ev, "error"); text && !text->empty()) return text;
  if (auto text = stringOpt(ev, "subtype"); text && !text->empty()) return text;
  return std::string("Claude Code turn failed");
}

// The cost of this invocation: the per-model costs since the previous result when given, else
// the reported total (which runs on over a resumed session).
std::optional<double> turnCost(const Json& ev) {
  const Json& since = memberOr(ev, "model_usage_since_last_result");
  if (since.is_object()) {
    double sum = 0;
    bool any = false;
    for (const auto& [model, entry] : since.items()) {
      (void)model;
      if (auto c = finiteNumberOpt(entry, "costUSD")) {
        sum += *c;
        any = true;
      }
    }
    if (any) return sum;
  }
  return finiteNumberOpt(ev, "total_cost_usd");
}

} // namespace

std::vector<std::string> buildClaudeArgs(const ProviderRequest& request) {
  std::string prompt = request.prompt;
  if (request.outputSchema) {
    if (auto schema = readFile(*request.outputSchema))
      prompt += "\n\nOUTPUT JSON SCHEMA (return only JSON matching this schema):\n" + sanitizeUtf8(*schema);
  }
  std::vector<std::string> args = {"-p",        "--output-format", "stream-json",
                                   "--verbose", "--model",         request.model};
  if (request.threadId) {
    args.push_back("--resume");
    args.push_back(*request.threadId);
  }
  const bool readOnly = request.sandbox == "read-only";
  args.push_back("--permission-mode");
  args.push_back(readOnly ? "plan" : "acceptEdits");
  if (readOnly) {
    // Plan mode alone still offers Bash, Edit and Write; restricting the tool set itself is what
    // makes the turn unable to run commands or change files.
    args.push_back("--tools");
    args.push_back(READ_ONLY_TOOLS);
  }
  args.push_back("--allowedTools");
  args.push_back(readOnly ? READ_ONLY_TOOLS : WRITE_TOOLS);
  args.push_back("--");
  args.push_back(prompt);
  return args;
}

struct ClaudeEventReader::State {
  ClaudeStream stream;
  EventTail events;
  std::map<std::string, std::string> bashCalls; // tool_use id -> command
  // The same message is repeated once per content block with its opening usage: count each
  // message once. Used only when no result event reports the invocation's usage.
  std::set<std::string> countedMessages;
  Tokens assistantTokens;
  bool assistantUsage = false;
  Json resultUsage;
};

ClaudeEventReader::ClaudeEventReader() : m_state(new State) {}
ClaudeEventReader::~ClaudeEventReader() = default;

void ClaudeEventReader::readLine(std::string_view line) {
  if (trim(line).empty()) return;
  auto parsed = parseJsonText(line);
  if (!parsed) return;
  State& st = *m_state;
  ClaudeStream& s = st.stream;
  const Json& ev = *parsed;
  if (auto sid = stringOpt(ev, "session_id"); sid && !sid->empty() && !s.threadId) s.threadId = *sid;
  const std::string type = stringOr(ev, "type");
  const Json& message = memberOr(ev, "message");
  const Json& content = memberOr(message, "content");

  if (type == "assistant") {
    const Json& usage = memberOr(message, "usage");
    if (usage.is_object()) {
      const std::string id = stringOr(message, "id");
      if (id.empty() || st.countedMessages.insert(id).second) st.assistantTokens.add(usage);
      st.assistantUsage = true;
    }
    if (content.is_array())
      for (const auto& block : content)
        if (stringOr(block, "type") == "tool_use" && stringOr(block, "name") == "Bash")
          st.bashCalls[stringOr(block, "id")] = stringOr(memberOr(block, "input"), "command");
  } else if (type == "user") {
    if (content.is_array()) {
      for (const auto& block : content) {
        if (stringOr(block, "type") != "tool_result") continue;
        auto call = st.bashCalls.find(stringOr(block, "tool_use_id"));
        if (call == st.bashCalls.end()) continue;
        const bool failed = boolOr(block, "is_error", false);
        s.commandExecutions.push_back(makeCommandExecution(call->second, failed ? 1.0 : 0.0,
                                                           failed ? "failed" : "completed",
                                                           toolResultText(memberOr(block, "content"))));
        st.bashCalls.erase(call);
      }
    }
  } else if (type == "result") {
    if (auto text = stringOpt(ev, "result")) s.finalMessage = *text;
    if (auto cost = turnCost(ev)) s.costUsd = cost;
    const Json& usage = memberOr(ev, "usage");
    if (numberOpt(usage, "input_tokens")) st.resultUsage = usage;
    if (boolOr(ev, "is_error", false) || stringOr(ev, "subtype") != "success")
      s.failureMessage = resultFailure(ev);
  }
  st.events.add(std::move(*parsed), line.size());
}

ClaudeStream ClaudeEventReader::take() {
  State& st = *m_state;
  ClaudeStream& s = st.stream;
  s.events = st.events.take();
  // The result event covers the whole invocation, including the closing output counts that the
  // streamed assistant events never carry.
  if (st.resultUsage.is_object()) {
    Tokens t;
    t.add(st.resultUsage);
    s.usage = t.toJson();
  } else if (st.assistantUsage) {
    s.usage = st.assistantTokens.toJson();
  }
  return std::move(s);
}

ClaudeStream parseClaudeEvents(std::string_view stdoutText) {
  ClaudeEventReader reader;
  for (const std::string& line : splitLines(stdoutText))
    reader.readLine(line);
  return reader.take();
}

ProviderResult runClaude(const std::string& program, const ProviderRequest& request) {
  const std::vector<std::string> args = buildClaudeArgs(request);
  const std::int64_t started = steadyMs();
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The events are read as they arrive; only what the result keeps is held.
  ClaudeEventReader reader;
  const AgentOutput run =
      runAgentProcess(argv, request, [&](std::string_view line) { reader.readLine(line); });

  ProviderResult result;
  result.exitCode = run.exitCode;
  result.stdoutText = run.out;
  result.stderrText = run.err;
  ClaudeStream stream = reader.take();
  result.events = std::move(stream.events);
  result.commandExecutions = std::move(stream.commandExecutions);
  result.threadId = stream.threadId;
  result.finalMessage = std::move(stream.finalMessage);
  result.usage = stream.usage;
  result.costUsd = stream.costUsd;
  result.failureMessage = stream.failureMessage;
  if (result.exitCode != 0 || result.failureMessage)
    result.failureKind =
        classifyClaudeFailure(result.failureMessage ? *result.failureMessage : result.stderrText);

  if (request.threadId && stream.threadId && *stream.threadId != *request.threadId)
    throw Error("Claude resume integrity failure: requested session " + *request.threadId +
                " but Claude started " + *stream.threadId + ". Refusing to continue.");

  result.durationMs = steadyMs() - started;
  result.command = std::move(argv);
  return result;
}

std::optional<FailureKind> classifyClaudeFailure(std::string_view message) {
  const std::string text = toLower(message);
  if (trim(text).empty()) return std::nullopt;
  // Read as for Codex.
  if (mentionsAny(text, {"usage limit", "quota", "credit balance"})) return FailureKind::UsageLimit;
  if (mentionsAny(text, {"authentication", "unauthorized", "not logged in", "api key"}))
    return FailureKind::Auth;
  // Claude Code words a missing model as "It may not exist or you may not have access to it."
  if (mentions(text, "model") && mentionsAny(text, {"not found", "not available", "invalid model",
                                                    "unsupported", "may not exist", "not have access"}))
    return FailureKind::ModelUnavailable;
  if (mentionsAny(text, {"rate limit", "429", "too many requests"})) return FailureKind::RateLimit;
  if (mentionsAny(text, {"permission", "permissions"}) && mentions(text, "denied"))
    return FailureKind::Permissions;
  if (mentionsAny(text, {"unknown option", "unexpected argument", "usage:"}))
    return FailureKind::CliInvocation;
  return FailureKind::Other;
}

} // namespace tovo::agents
