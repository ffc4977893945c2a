#include "forecast/usage.hpp"
#include "forecast/usage_series.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/http_client.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

#include <cmath>

#include <algorithm>

namespace tovo::forecast {

namespace {

constexpr std::int64_t TERMINATION_GRACE_MS = 1500;

// The app-server is ended once the read has settled, whichever way: SIGTERM first, and a SIGKILL
// only for a child that ignores it, so no read can leave a process behind.
class AppServerChild {
public:
  explicit AppServerChild(Child child) : m_child(std::move(child)) {}
  ~AppServerChild() {
    if (m_child.pid() > 0) m_child.terminate(TERMINATION_GRACE_MS);
  }
  AppServerChild(const AppServerChild&) = delete;
  AppServerChild& operator=(const AppServerChild&) = delete;
  Child& get() { return m_child; }

private:
  Child m_child;
};

std::string rpcLine(const Json& message) {
  return dumpLine(message) + "\n";
}

UsageRecord appServerExchange(const std::string& program, std::int64_t timeoutMs) {
  SpawnOptions options;
  options.argv = {program, "app-server"};
  options.stdinMode = StdinMode::Pipe;
  AppServerChild guard(Child::spawn(options));
  Child& child = guard.get();

  // A child that is already gone shows up as end-of-output below, with its own error text.
  bool writeFailed = !child.writeStdin(AppServerUsageDialogue::opening());
  const std::int64_t deadline = steadyMs() + timeoutMs;
  const std::string timedOut = "Codex usage read timed out after " + std::to_string(timeoutMs) + "ms";

  AppServerUsageDialogue dialogue;
  LineReader reader(child);
  while (true) {
    const auto line = reader.readLine(deadline);
    if (!line) {
      if (reader.timedOut())
        throw Error(writeFailed ? "Could not write to codex app-server: Broken pipe" : timedOut);
      const std::optional<int> status = reader.finish(deadline);
      const std::string err = trim(reader.stderrText());
      if (!status && err.empty()) throw Error(timedOut);
      if (!err.empty()) throw Error(err);
      throw Error("codex app-server exited " + std::to_string(*status));
    }
    AppServerUsageDialogue::Step step = dialogue.take(*line);
    if (step.usage) return std::move(*step.usage);
    if (!step.send.empty() && !child.writeStdin(step.send)) writeFailed = true;
  }
}

bool hasFiveHourWindow(const UsageRecord& usage) {
  const std::vector<UsageWindow>& windows = usage.windowList();
  return std::any_of(windows.begin(), windows.end(), [](const UsageWindow& w) {
    return w.durationMinutes && std::fabs(*w.durationMinutes - 300) <= 5;
  });
}

std::string firstNonBlank(const Json& auth,
                          std::initializer_list<std::pair<const char*, const char*>> paths) {
  for (const auto& [outer, inner] : paths) {
    const Json& v = inner ? memberOr(memberOr(auth, outer), inner) : memberOr(auth, outer);
    if (v.is_string() && !trim(v.get<std::string>()).empty()) return trim(v.get<std::string>());
  }
  return {};
}

// A header value must stay one header: a credential with line breaks or other control
// characters is not sent.
bool safeHeaderValue(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

std::string credentialPath(const UsageReadOptions& options) {
  if (options.authPath) return *options.authPath;
  if (auto home = envNonEmpty("CODEX_HOME")) return joinPath(*home, "auth.json");
  return joinPath(joinPath(homeDir(), ".codex"), "auth.json");
}

} // namespace

std::string AppServerUsageDialogue::opening() {
  const Json initialize = {{"jsonrpc", "2.0"},
                           {"id", 1},
                           {"method", "initialize"},
                           {"params",
                            {{"clientInfo", {{"name", "tovo"}, {"title", "Tovo"}, {"version", VERSION}}},
                             {"capabilities", {{"experimentalApi", true}}}}}};
  return rpcLine(initialize);
}

AppServerUsageDialogue::Step AppServerUsageDialogue::take(std::string_view line) {
  const std::string text = trim(line);
  if (text.empty()) return {};
  const auto message = parseJsonText(text);
  if (!message || !message->is_object()) return {};
  const Json& id = memberOr(*message, "id");
  if (!id.is_number()) return {};
  const double n = id.get<double>();
  if (n == 1 && !m_asked) {
    m_asked = true;
    const Json initialized = {{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", Json::object()}};
    const Json read = {
        {"jsonrpc", "2.0"}, {"id", 2}, {"method", "account/rateLimits/read"}, {"params", Json::object()}};
    return {rpcLine(initialized) + rpcLine(read), std::nullopt};
  }
  if (n == 2) {
    if (isSet(*message, "error")) {
      const std::string why = stringOr((*message)["error"], "message");
      throw Error(why.empty() ? "Codex usage read failed" : why);
    }
    const Json& result = memberOr(*message, "result");
    return {{}, normalizeCodexRateLimits(result.is_object() ? result : Json::object())};
  }
  return {};
}

UsageRecord readCodexAppServerUsage(const std::string& program, std::int64_t timeoutMs) {
  try {
    return appServerExchange(program, timeoutMs);
  } catch (const Error& e) {
    return usageFailureRecord(e.what());
  } catch (const std::exception& e) {
    return usageFailureRecord(e.what());
  }
}

UsageRecord readCodexWebUsage(const UsageReadOptions& options) {
  const auto text = readFile(credentialPath(options));
  const auto auth = text ? parseJsonText(*text) : std::nullopt;
  if (!auth || !auth->is_object()) throw Error("Codex ChatGPT auth unavailable");
  const std::string token = firstNonBlank(*auth, {{"tokens", "access_token"},
                                                  {"tokens", "accessToken"},
                                                  {"access_token", nullptr},
                                                  {"accessToken", nullptr}});
  std::string accountId = firstNonBlank(*auth, {{"tokens", "account_id"},
                                                {"tokens", "accountId"},
                                                {"account_id", nullptr},
                                                {"accountId", nullptr},
                                                {"chatgpt_account_id", nullptr}});
  if (token.empty() || !safeHeaderValue(token)) throw Error("Codex ChatGPT access token unavailable");
  if (!safeHeaderValue(accountId)) accountId.clear();

  HttpRequest request;
  request.method = "GET";
  request.url = envNonEmpty("TOVO_CODEX_USAGE_URL").value_or(DEFAULT_CODEX_USAGE_URL);
  request.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  if (!accountId.empty()) request.headers.emplace_back("ChatGPT-Account-Id", accountId);
  request.timeoutMs = options.timeoutMs.value_or(WEB_USAGE_TIMEOUT_MS);
  const HttpResponse response = httpRequest(request);
  if (response.error) throw Error(*response.error);
  if (response.status < 200 || response.status > 299)
    throw Error("Codex usage endpoint returned " + std::to_string(response.status));
  // The body may echo the request, bearer token included: nothing of it goes into the error.
  const auto body = parseJsonText(response.body);
  if (!body) throw Error("Codex usage endpoint returned a body that is not JSON");
  UsageRecord usage = normalizeCodexWebUsage(*body);
  if (!accountId.empty()) usage.accountId = accountId;
  return usage;
}

UsageRecord readCodexUsage(const std::string& program, const UsageReadOptions& options) {
  UsageRecord app = readCodexAppServerUsage(program, options.timeoutMs.value_or(APP_SERVER_USAGE_TIMEOUT_MS));
  if (hasFiveHourWindow(app)) return app;
  try {
    UsageReadOptions web = options;
    web.timeoutMs = options.timeoutMs.value_or(WEB_USAGE_TIMEOUT_MS);
    return mergeCodexUsage(app, readCodexWebUsage(web));
  } catch (const std::exception& e) {
    app.partialUsage = true;
    app.missingWindows = std::vector<std::string>{"5-hour"};
    app.fallbackError = e.what();
    return app;
  }
}

UsageRecord readProviderUsage(const config::Config& config, const UsageReadOptions& options) {
  if (config.provider != "codex") return unsupportedUsageRecord(config.provider);
  std::string program = config.providerBinary;
  if (program.empty()) program = config.codexBinary;
  if (program.empty()) program = "codex";
  UsageRecord usage = readCodexUsage(program, options);
  // Every live read adds to the user's series, so the run-out projection follows the pace of
  // turns, of `usage` and of the page alike.
  recordUsageReadings(usage);
  return usage;
}

} // namespace tovo::forecast
