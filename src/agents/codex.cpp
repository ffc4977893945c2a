/*
 * Runs one `codex exec --json` turn and turns what it prints into a ProviderResult. buildCodexArgs
 * builds the command line, runAgentProcess hands each stdout line to a CodexEventReader as it
 * arrives, and the reader gathers the thread id, usage, command executions and failure text. The
 * final reply is read from a file in a private temporary folder that is removed when runCodex
 * returns, even if it throws. The reported usage is a thread total, so the turn's own share is
 * that total minus the total before the turn, which comes from the request or from the session
 * record on disk. classifyCodexFailure maps failure text to a FailureKind, and two predicates
 * group those kinds.
 */
#include "agents/codex.hpp"

#include "agents/agent_process.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <filesystem>
#include <initializer_list>

namespace tovo::agents {

namespace {

// "Else" in the stream rules means absent or empty.
std::optional<std::string> nonEmptyText(const Json& j, std::string_view key) {
  // An empty string counts the same as a missing or non-string key, so firstText moves on to the
  // next candidate.
  auto s = stringOpt(j, key);
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// Candidates arrive already filtered to non-empty text, so the first engaged one wins. Next comes
// a non-empty previous message, then the fixed fallback. Example: an event
// {"error":{"message":""},"message":"boom"} gives "boom". With neither key set and no earlier
// message, it gives the fallback.
std::string firstText(std::initializer_list<std::optional<std::string>> candidates,
                      const std::optional<std::string>& previous, std::string_view fallback) {
  for (const auto& c : candidates)
    if (c) return *c;
  if (previous && !previous->empty()) return *previous;
  return std::string(fallback);
}

// Removes the turn's private folder on every way out of runCodex.
class TempFolder {
public:
  // Created when runCodex starts, and it holds only last-message.txt. Copying is deleted so the
  // tree is removed exactly once, by the single owner's destructor.
  TempFolder() : m_path(makePrivateTempDir("fernwhisk-")) {}
  ~TempFolder() { removeTree(m_path); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return m_path; }

private:
  std::string m_path;
};

// Wraps the value in double quotes without escaping it, so an effort of high becomes
// model_reasoning_effort="high".
std::string quoted(const std::string& value) {
  return "\"" + value + "\"";
}

} // namespace

// Order matters: exec options first, then "resume <id>" for a resumed turn, and the prompt always
// last as the final positional argument.
std::vector<std::string> buildCodexArgs(const ProviderRequest& request, const std::string& outputFile) {
  std::vector<std::string> args = {"exec",      "--json",
                                   "--color",   "never",
                                   "--model",   request.model,
                                   "--config",  "model_reasoning_effort=" + quoted(request.effort),
                                   "--config",  "approval_policy=" + quoted(request.approvalPolicy),
                                   "--sandbox", request.sandbox,
                                   "-C",        request.cwd};
  if (request.skipGitRepoCheck) args.push_back("--skip-git-repo-check");
  if (request.ephemeral) args.push_back("--ephemeral");
  if (request.outputSchema) {
    args.push_back("--output-schema");
    args.push_back(*request.outputSchema);
  }
  // Codex writes its final reply to this file; runCodex reads it back after the process exits.
  args.push_back("--output-last-message");
  args.push_back(outputFile);
  // The resume subcommand accepts fewer options than exec itself, so every option goes first.
  if (request.threadId) {
    args.push_back("resume");
    args.push_back(*request.threadId);
  }
  args.push_back(request.prompt);
  return args;
}

void CodexEventReader::readLine(std::string_view line) {
  // Blank lines and lines that are not JSON are dropped before anything is recorded, including the
  // event tail.
  if (trim(line).empty()) return;
  auto parsed = parseJsonText(line);
  if (!parsed) return;
  const Json& ev = *parsed;
  CodexStream& s = m_stream;
  const std::string type = stringOr(ev, "type");

  if (type == "thread.started") {
    auto id = stringOpt(ev, "thread_id");
    // Only the first thread.started counts; a later one never replaces the id.
    if (id && !s.threadId) s.threadId = *id;
  } else if (type == "turn.completed") {
    s.turnCompleted = true;
    const Json& usage = memberOr(ev, "usage");
    // The usage is taken only when input_tokens is a number. A later turn.completed overwrites an
    // earlier one, so the last valid usage wins.
    if (numberOpt(usage, "input_tokens")) s.usage = usage;
    // A run of "error" events followed by turn.completed was only a reconnect, so the message goes
    // back to what it was before that run, which may be nullopt.
    if (m_lastFromError) {
      s.failureMessage = m_beforeErrors;
      m_lastFromError = false;
    }
  } else if (type == "turn.failed") {
    s.turnFailed = true;
    s.failureMessage =
        firstText({nonEmptyText(memberOr(ev, "error"), "message"), nonEmptyText(ev, "message")},
                  s.failureMessage, "Codex turn failed");
    // A real failure ends the error run, so a later turn.completed does not roll this message
    // back.
    m_lastFromError = false;
  } else if (type == "error") {
    // Only the first "error" of a run saves the earlier message. After three errors in a row, a
    // completion restores the state from before the first of them.
    if (!m_lastFromError) m_beforeErrors = s.failureMessage;
    // The message is looked up as error.message, then message, then error itself as a string, and
    // falls back to the previous message or "Codex error".
    s.failureMessage = firstText({nonEmptyText(memberOr(ev, "error"), "message"), nonEmptyText(ev, "message"),
                                  nonEmptyText(ev, "error")},
                                 s.failureMessage, "Codex error");
    m_lastFromError = true;
  } else if (type == "item.completed") {
    const Json& item = memberOr(ev, "item");
    if (stringOr(item, "type") == "command_execution") {
      std::optional<double> exitCode;
      const Json& code = memberOr(item, "exit_code");
      // A numeric exit_code is used as it is. A key that is present but null is read as 0. A
      // missing key leaves the exit code as nullopt.
      if (code.is_number())
        exitCode = code.get<double>();
      else if (hasMember(item, "exit_code") && code.is_null())
        exitCode = 0;
      const Json& output = memberOr(item, "aggregated_output");
      s.commandExecutions.push_back(makeCommandExecution(
          stringOr(item, "command"), exitCode, stringOr(item, "status"),
          output.is_string() ? std::string_view(output.get_ref<const std::string&>()) : std::string_view()));
    }
    // Any item with status "failed" sets the failure message, whatever its type, and it ends an
    // error run just as turn.failed does.
    if (stringOr(item, "status") == "failed") {
      s.failureMessage =
          firstText({nonEmptyText(memberOr(item, "error"), "message"), nonEmptyText(item, "message")},
                    s.failureMessage, "Codex item failed");
      m_lastFromError = false;
    }
  }
  // Every parsed event is passed to the tail, whatever its type, together with the length of its
  // line.
  m_events.add(std::move(*parsed), line.size());
}

CodexStream CodexEventReader::take() {
  // The stream is moved out, so take belongs after the last readLine and is called once.
  m_stream.events = m_events.take();
  return std::move(m_stream);
}

CodexStream parseCodexEvents(std::string_view stdoutText) {
  CodexEventReader reader;
  for (const std::string& line : splitLines(stdoutText))
    reader.readLine(line);
  return reader.take();
}

// Example: an after of {input_tokens:1500, output_tokens:300} with a before of {input_tokens:1000,
// output_tokens:100} gives {input_tokens:500, output_tokens:200}. A key missing from before, or
// any non-numeric value, is copied from after as it is.
Json codexTurnUsage(const Json& after, const Json& before) {
  if (!after.is_object() || !before.is_object()) return after;
  Json own = after;
  for (auto it = after.begin(); it != after.end(); ++it) {
    const Json& prev = memberOr(before, it.key());
    if (!it.value().is_number() || !prev.is_number()) continue;
    const double now = it.value().get<double>();
    const double earlier = prev.get<double>();
    // A counter that went down means the figures are not a running total of this thread.
    if (earlier > now) return after;
    own[it.key()] = now - earlier;
  }
  normalizeNumbers(own);
  return own;
}

Json codexRecordedThreadUsage(const std::string& threadId) {
  namespace fs = std::filesystem;
  // With an empty id the suffix would be "-.jsonl", so nothing is searched and null is returned.
  if (threadId.empty()) return nullptr;
  std::string home;
  if (auto h = envNonEmpty("CODEX_HOME"))
    home = *h;
  else
    home = joinPath(homeDir(), ".codex");
  const std::string suffix = "-" + threadId + ".jsonl";
  std::error_code ec;
  // Folders it cannot read are skipped. An error opening the sessions folder, or any error while
  // iterating, gives null instead of a partial search.
  fs::recursive_directory_iterator it(joinPath(home, "sessions"),
                                      fs::directory_options::skip_permission_denied, ec);
  if (ec) return nullptr;
  std::string found;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return nullptr;
    const std::string name = it->path().filename().string();
    // The first file named rollout-…-<threadId>.jsonl that is found is used; no other file is
    // examined.
    if (startsWith(name, "rollout-") && endsWith(name, suffix)) {
      found = it->path().string();
      break;
    }
  }
  if (found.empty()) return nullptr;
  auto text = readFile(found);
  if (!text) return nullptr;
  Json total;
  for (const std::string& line : splitLines(*text)) {
    // A cheap substring test skips parsing lines that cannot be token_count events.
    if (line.find("\"token_count\"") == std::string::npos) continue;
    auto ev = parseJsonText(line);
    if (!ev) continue;
    const Json& payload = memberOr(*ev, "payload");
    if (stringOr(payload, "type") != "token_count") continue;
    const Json& usage = memberOr(memberOr(payload, "info"), "total_token_usage");
    // Each token_count line with a numeric input_tokens replaces the total, so the last one in the
    // file wins. If there is none, null is returned.
    if (numberOpt(usage, "input_tokens")) total = usage;
  }
  return total;
}

ProviderResult runCodex(const std::string& program, const ProviderRequest& request) {
  // The folder is declared first, so it is destroyed last, after every use of outputFile,
  // including when the integrity error is thrown.
  TempFolder folder;
  const std::string outputFile = joinPath(folder.path(), "last-message.txt");
  const std::vector<std::string> args = buildCodexArgs(request, outputFile);
  // The clock starts before the usage lookup, so durationMs also covers any disk scan of the
  // session record.
  const std::int64_t started = steadyMs();

  // The thread's total before this turn, to report the turn's own share afterwards.
  Json before;
  // Only a resumed turn has an earlier total. A usage object in the request is preferred over
  // searching the session files. For a new thread `before` stays null, so usage equals the thread
  // total.
  if (request.threadId)
    before = request.previousThreadUsage.is_object() ? request.previousThreadUsage
                                                     : codexRecordedThreadUsage(*request.threadId);

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  // The events are read as they arrive; only what the result keeps is held.
  CodexEventReader reader;
  const AgentOutput run =
      runAgentProcess(argv, request, [&](std::string_view line) { reader.readLine(line); });

  ProviderResult result;
  result.exitCode = run.exitCode;
  result.stdoutText = run.out;
  result.stderrText = run.err;
  CodexStream stream = reader.take();
  result.events = std::move(stream.events);
  result.threadId = stream.threadId;
  result.commandExecutions = std::move(stream.commandExecutions);
  result.threadUsage = stream.usage;
  result.usage = codexTurnUsage(stream.usage, before);
  result.failureMessage = stream.failureMessage;
  // A failure message is classified when there is one. A non-zero exit without a message
  // classifies stderr instead.
  if (result.exitCode != 0 || result.failureMessage)
    result.failureKind =
        classifyCodexFailure(result.failureMessage ? *result.failureMessage : result.stderrText);
  // The reply is read even after a failure. A missing file leaves finalMessage as it was.
  if (auto text = readFile(outputFile)) result.finalMessage = sanitizeUtf8(*text);

  // The check runs after the result is built, but throwing discards the result entirely.
  if (request.threadId && stream.threadId && *stream.threadId != *request.threadId)
    throw Error("Codex resume integrity failure: requested thread " + *request.threadId +
                " but Codex started " + *stream.threadId + ". Refusing to continue.");

  result.durationMs = steadyMs() - started;
  result.command = std::move(argv);
  return result;
}

std::optional<FailureKind> classifyCodexFailure(std::string_view message) {
  const std::string text = toLower(message);
  // The text is lower-cased first, because mentions matches lower-case phrases.
  if (trim(text).empty()) return std::nullopt;
  // Phrases from a word start, codes as whole numbers: "rate-limited" is a rate limit, while
  // "142900 tokens" holds no 429 and "src/model.rs" no model.
  if (mentionsAny(text, {"usage limit", "purchase more credits", "upgrade to pro", "insufficient quota",
                         "quota exceeded"}))
    return FailureKind::UsageLimit;
  if (mentionsAny(text,
                  {"not logged in", "authentication", "unauthorized", "invalid api key", "login required"}))
    return FailureKind::Auth;
  // Both an effort term and a rejection word are needed. This group comes before the model check,
  // so "model_reasoning_effort unsupported" is not read as ModelUnavailable.
  if (mentionsAny(text, {"reasoning effort", "model_reasoning_effort"}) &&
      mentionsAny(text, {"not supported", "unsupported", "invalid", "unknown"}))
    return FailureKind::EffortUnavailable;
  if ((mentions(text, "model") &&
       mentionsAny(text, {"not found", "not available", "not supported", "does not exist", "access"})) ||
      mentions(text, "unknown model"))
    return FailureKind::ModelUnavailable;
  // The number matches only as a whole number, as the comment above notes.
  if (mentionsAny(text, {"rate limit", "too many requests", "429"})) return FailureKind::RateLimit;
  if (mentionsAny(text, {"not inside a trusted directory", "--skip-git-repo-check", "untrusted directory"}))
    return FailureKind::WorkspaceUntrusted;
  if (mentions(text, "unexpected argument") ||
      (mentions(text, "usage: codex exec") && mentions(text, "for more information")))
    return FailureKind::CliInvocation;
  return FailureKind::Other;
}

bool isGlobalCodexBlocker(std::optional<FailureKind> kind) {
  // Comparing an empty optional with an enumerator is false, so nullopt gives false.
  return kind == FailureKind::UsageLimit || kind == FailureKind::Auth;
}

// True for kinds that come from the account, model, invocation or workspace rather than from the
// task. Permissions and Other count as task failures.
bool isNonTaskCodexFailure(std::optional<FailureKind> kind) {
  if (!kind) return false;
  switch (*kind) {
  case FailureKind::UsageLimit:
  case FailureKind::Auth:
  case FailureKind::ModelUnavailable:
  case FailureKind::EffortUnavailable:
  case FailureKind::RateLimit:
  case FailureKind::CliInvocation:
  case FailureKind::WorkspaceUntrusted:
    return true;
  case FailureKind::Permissions:
  case FailureKind::Other:
    return false;
  }
  // Reached only for a value outside the listed enumerators.
  return false;
}

} // namespace tovo::agents
