// The UI server's handling of one request, in process: the raw request bytes go through the
// HTTP parser with the server's limits, become a Request the way the server builds one (host and
// origin checks, target split and normalised, query decoded, headers merged, JSON-only API
// bodies), and are answered by the route dispatcher with the server's own event loop and run
// registry. Every request must be answered, only tovo::Error may come out of a route, and a
// static file answer must lie inside the UI folder.
//
// The server runs in a private folder with no programs on PATH and no network (a usage read fails
// as it does without codex, a shared verdict goes to a closed local port): folders named by a
// request stay inside it (inputs naming others are skipped). It knows
// two saved runs from the start, a paused and a complete one; "{run}" and "{done}" in the input
// stand for their ids.

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "records/run_state.hpp"
#include "server/event_loop.hpp"
#include "server/http_rules.hpp"
#include "server/http_server.hpp"
#include "server/routes.hpp"
#include "server/ui_runs.hpp"

#include <boost/beast/http.hpp>

#include <cstdlib>
#include <future>
#include <thread>
#include <unistd.h>

using namespace tovo;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr int PORT = 4783;

struct Server {
  server::EventLoop eventLoop;
  server::RunRegistry runs{eventLoop, server::ChildSettings{"/nonexistent/tovo-ai", "/nonexistent/tovo-ai"}};
  server::ServerState state{eventLoop, runs, "", "", std::string(64, 'a')};
  std::string pausedRun;
  std::string completeRun;
};

// A saved run of the project, attached to the registry the way the resumable route does it.
std::string attachRun(Server& s, const std::string& project, const std::string& runId,
                      const std::string& status) {
  Json saved = {{"runId", runId},
                {"createdAt", "2026-01-01T00:00:00.000Z"},
                {"status", status},
                {"task", "Add a health check"},
                {"cwd", project},
                {"provider", "codex"},
                {"nextIndex", 1},
                {"executionStages",
                 {{{"name", "Inspect"}, {"productStageName", "Stage 1"}, {"action", "read"}},
                  {{"name", "Build it"}, {"productStageName", "Stage 2"}, {"action", "edit"}}}},
                {"completedProductStages", {"Stage 1"}},
                {"pause", {{"reason", "usage_limit"}, {"usage", {{"available", false}}}}},
                {"receipt", {{"payload", {{"runId", runId}, {"outcome", "complete"}}}}}};
  return s.runs.attachSavedRun(project, records::saveRunState(project, records::RunState::fromJson(saved)))
      .id;
}

Server& theServer() {
  static Server* instance = [] {
    fuzz::isolateEnvironment();
    ::setenv("TOVO_BETA_EVIDENCE_URL", "http://127.0.0.1:9/", 1);
    const std::string project = fuzz::scratchDir() + "/project";
    const std::string ui = fuzz::scratchDir() + "/ui";
    fuzz::writeWholeFile(project + "/README.md", "fuzz\n");
    fuzz::writeWholeFile(ui + "/index.html", "<!doctype html>\n");
    fuzz::writeWholeFile(ui + "/app.js", "\n");
    if (::chdir(project.c_str()) != 0) std::abort();
    auto* s = new Server;
    s->state.startDir = project;
    s->state.uiDir = ui;
    // The event loop is not running yet: the registry may be touched from here.
    s->pausedRun = attachRun(*s, project, "fuzz-paused", "paused");
    s->completeRun = attachRun(*s, project, "fuzz-complete", "complete");
    std::thread([s] { s->eventLoop.run(); }).detach();
    return s;
  }();
  return *instance;
}

class FuzzExchange : public server::Exchange {
public:
  FuzzExchange(server::Request request, std::string uiDir)
      : Exchange(std::move(request)), m_uiDir(std::move(uiDir)) {}

  void reply(int status, const Json& body) override {
    (void)dumpLine(body);
    finish(status);
  }
  void replyPrinted(int status, std::shared_ptr<const std::string>) override { finish(status); }
  void replyText(int status, const std::string&) override { finish(status); }
  void redirectSettingCookie(const std::string&, const std::string&) override { finish(303); }
  void replyFile(const std::string& path, const std::string&) override {
    const std::string clean = resolvePath("/", path);
    if (!startsWith(clean, m_uiDir + "/")) {
      std::fprintf(stderr, "static file outside the UI folder: %s\n", clean.c_str());
      std::abort();
    }
    finish(200);
  }
  std::shared_ptr<server::EventSink> openEventStream(std::function<void()> onClose) override {
    struct GoneSink : server::EventSink {
      void send(std::shared_ptr<const std::string>) override {}
      void end() override {}
      bool closed() const override { return true; }
    };
    m_onClose = std::move(onClose);
    finish(200);
    return std::make_shared<GoneSink>();
  }

  std::future<int> answered() { return m_answer.get_future(); }
  std::function<void()> takeOnClose() { return std::exchange(m_onClose, nullptr); }

private:
  void finish(int status) {
    if (m_done) return;
    m_done = true;
    m_answer.set_value(status);
  }
  std::string m_uiDir;
  std::promise<int> m_answer;
  bool m_done = false;
  std::function<void()> m_onClose;
};

// A text that could name a folder outside the private one.
bool leavesSandbox(std::string_view text) {
  return startsWith(text, "/") || startsWith(text, "~") || contains(text, "..") || contains(text, "\\");
}

bool anyLeaves(const Json& value) {
  if (value.is_string()) return leavesSandbox(value.get<std::string>());
  if (value.is_structured())
    for (const auto& item : value)
      if (anyLeaves(item)) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length) {
  Server& s = theServer();
  std::string input(fuzz::asText(bytes, length));
  input = replaceAll(replaceAll(input, "{run}", s.pausedRun), "{done}", s.completeRun);
  const auto* data = reinterpret_cast<const uint8_t*>(input.data());
  const size_t size = input.size();

  http::request_parser<http::string_body> parser;
  parser.header_limit(65536);
  parser.body_limit(server::BODY_CHARACTER_LIMIT * 4);
  parser.eager(true);
  beast::error_code ec;
  size_t offset = 0;
  while (offset < size && !parser.is_done()) {
    const size_t used = parser.put(boost::asio::buffer(data + offset, size - offset), ec);
    if (ec) return 0;
    if (used == 0) break;
    offset += used;
  }
  if (!parser.is_done()) {
    if (!parser.got_some()) return 0;
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return 0;
  }
  auto& req = parser.get();
  const auto field = [&](http::field f) -> std::optional<std::string_view> {
    const auto it = req.find(f);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  if (!server::hostAllowed(field(http::field::host), PORT) ||
      !server::originAllowed(field(http::field::origin), PORT))
    return 0;
  if (charCount(req.body()) > server::BODY_CHARACTER_LIMIT) return 0;

  server::Request request;
  request.method = std::string(req.method_string());
  const server::RequestTarget target = server::splitTarget(req.target());
  request.path = server::normalizeUrlPath(target.path);
  request.query = server::parseQuery(target.query);
  for (const auto& f : req) {
    const std::string name = toLowerAscii(f.name_string());
    auto [it, inserted] = request.headers.emplace(name, std::string(f.value()));
    if (!inserted) it->second += ", " + std::string(f.value());
  }
  // Inputs name the routes, not the secret: the owner's requests carry it unless the input
  // brings a key of its own.
  if (!request.header("x-tovo-key") && !request.header("cookie"))
    request.headers.emplace("x-tovo-key", s.state.apiSecret);
  if (request.method == "POST" && startsWith(request.path, "/api/") && !req.body().empty() &&
      !server::isJsonContentType(request.header("content-type")))
    return 0;
  request.body = std::move(req.body());

  for (const auto& [name, value] : request.query)
    if (leavesSandbox(value)) return 0;
  if (auto body = parseJsonText(request.body); body && anyLeaves(*body)) return 0;

  auto exchange = std::make_shared<FuzzExchange>(std::move(request), s.state.uiDir);
  std::future<int> answered = exchange->answered();
  s.eventLoop.post([&s, exchange] { server::handleRequest(s.state, exchange); });
  const int status = answered.get();
  if (status < 100 || status > 599) std::abort();
  if (auto onClose = exchange->takeOnClose()) s.eventLoop.post(std::move(onClose));
  return 0;
}
