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
#include <functional>

namespace tovo::forecast {

namespace {

constexpr std::int64_t TERMINATION_GRACE_MS = 1500;

// The app-server is ended with its owner, whichever way that goes: SIGTERM first, and a SIGKILL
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

std::string readRequest(int id) {
  const Json read = {
      {"jsonrpc", "2.0"}, {"id", id}, {"method", "account/rateLimits/read"}, {"params", Json::object()}};
  return rpcLine(read);
}

// A started app-server with the state of its exchange. It lives on the heap and never moves:
// the reader keeps a reference to the child.
struct AppServer {
  explicit AppServer(const std::string& programPath)
      : program(programPath), child(spawn(programPath)), reader(child.get()) {
    // A child that is already gone shows up as end-of-output when read, with its own error text.
    writeFailed = !child.get().writeStdin(AppServerUsageDialogue::opening());
  }
  AppServer(const AppServer&) = delete;
  AppServer& operator=(const AppServer&) = delete;

  static Child spawn(const std::string& programPath) {
    SpawnOptions options;
    options.argv = {programPath, "app-server"};
    options.stdinMode = StdinMode::Pipe;
    return Child::spawn(options);
  }

  std::string program;
  AppServerChild child;
  LineReader reader;
  AppServerUsageDialogue dialogue;
  bool writeFailed = false;
  bool replied = false; // it has answered a read (its own error included), so it can be asked again
};

// One read on a started server whose request is on its way. Gives its answer, throws its own
// error as an Error; nullopt with `failure` set when the server ended, could not be written to
// or stayed silent past the limit.
std::optional<UsageRecord> exchange(AppServer& server, std::int64_t timeoutMs, std::string& failure) {
  const std::int64_t deadline = steadyMs() + timeoutMs;
  const std::string timedOut = "Codex usage read timed out after " + std::to_string(timeoutMs) + "ms";
  LineReader& reader = server.reader;
  while (true) {
    const auto line = reader.readLine(deadline);
    if (!line) {
      if (reader.timedOut()) {
        failure = server.writeFailed ? "Could not write to codex app-server: Broken pipe" : timedOut;
        return std::nullopt;
      }
      const std::optional<int> status = reader.finish(deadline);
      const std::string err = trim(reader.stderrText());
      if (!status && err.empty())
        failure = timedOut;
      else if (!err.empty())
        failure = err;
      else
        failure = "codex app-server exited " + std::to_string(*status);
      return std::nullopt;
    }
    AppServerUsageDialogue::Step step;
    try {
      step = server.dialogue.take(*line);
    } catch (const Error&) {
      server.replied = true;
      throw;
    }
    if (step.usage) {
      server.replied = true;
      return std::move(step.usage);
    }
    if (!step.send.empty() && !server.child.get().writeStdin(step.send)) server.writeFailed = true;
  }
}

UsageRecord appServerExchange(const std::string& program, std::int64_t timeoutMs) {
  AppServer server(program);
  std::string failure;
  if (auto usage = exchange(server, timeoutMs, failure)) return std::move(*usage);
  throw Error(failure);
}

UsageRecord failureRecordOf(const std::function<UsageRecord()>& read) {
  try {
    return read();
  } catch (const Error& e) {
    return usageFailureRecord(e.what());
  } catch (const std::exception& e) {
    return usageFailureRecord(e.what());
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
    return {rpcLine(initialized) + readRequest(m_readId), std::nullopt};
  }
  if (n == m_readId) {
    if (isSet(*message, "error")) {
      const std::string why = stringOr((*message)["error"], "message");
      throw Error(why.empty() ? "Codex usage read failed" : why);
    }
    const Json& result = memberOr(*message, "result");
    return {{}, normalizeCodexRateLimits(result.is_object() ? result : Json::object())};
  }
  return {};
}

std::string AppServerUsageDialogue::nextRead() {
  return readRequest(++m_readId);
}

UsageRecord readCodexAppServerUsage(const std::string& program, std::int64_t timeoutMs) {
  return failureRecordOf([&] { return appServerExchange(program, timeoutMs); });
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

namespace {

// The app-server's record, completed from the web endpoint when it lacks the 5-hour window.
UsageRecord completeCodexUsage(UsageRecord app, const UsageReadOptions& options) {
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

std::int64_t appServerTimeout(const UsageReadOptions& options) {
  return options.timeoutMs.value_or(APP_SERVER_USAGE_TIMEOUT_MS);
}

std::string codexProgram(const config::Config& config) {
  std::string program = config.providerBinary;
  if (program.empty()) program = config.codexBinary;
  if (program.empty()) program = "codex";
  return program;
}

// Every live read adds to the user's series, so the run-out projection follows the pace of
// turns, of `usage` and of the page alike.
UsageRecord recorded(UsageRecord usage) {
  recordUsageReadings(usage);
  return usage;
}

} // namespace

UsageRecord readCodexUsage(const std::string& program, const UsageReadOptions& options) {
  return completeCodexUsage(readCodexAppServerUsage(program, appServerTimeout(options)), options);
}

UsageRecord readProviderUsage(const config::Config& config, const UsageReadOptions& options) {
  if (config.provider != "codex") return unsupportedUsageRecord(config.provider);
  return recorded(readCodexUsage(codexProgram(config), options));
}

class UsageSession::Server : public AppServer {
public:
  using AppServer::AppServer;
};

UsageSession::UsageSession() = default;
UsageSession::~UsageSession() = default;

void UsageSession::close() {
  m_server.reset();
}

void UsageSession::prepare(const config::Config& config) {
  if (m_server || config.provider != "codex") return;
  try {
    m_server = std::make_unique<Server>(codexProgram(config));
  } catch (const std::exception&) {
    // The read starts it again and reports why it cannot.
  }
}

UsageRecord UsageSession::read(const config::Config& config, const UsageReadOptions& options) {
  if (config.provider != "codex") return unsupportedUsageRecord(config.provider);
  const std::string program = codexProgram(config);
  return recorded(completeCodexUsage(readAppServer(program, appServerTimeout(options)), options));
}

UsageRecord UsageSession::readAppServer(const std::string& program, std::int64_t timeoutMs) {
  if (m_server && m_server->program != program) close();
  return failureRecordOf([&] {
    std::string failure;
    if (m_server && m_server->replied) {
      // A server that has answered before is asked again; when it has gone or stays silent,
      // the read is made afresh below, as a lone read would be.
      Server& kept = *m_server;
      // Its own error answer is thrown as the read's failure, and the server stays for the next.
      kept.writeFailed = !kept.child.get().writeStdin(kept.dialogue.nextRead());
      if (auto usage = exchange(kept, timeoutMs, failure)) return std::move(*usage);
      close();
    }
    if (!m_server) m_server = std::make_unique<Server>(program);
    if (auto usage = exchange(*m_server, timeoutMs, failure)) return std::move(*usage);
    close();
    throw Error(failure);
  });
}

} // namespace tovo::forecast
