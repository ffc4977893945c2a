/*
 * Decides how each HTTP request is answered and supplies the helpers the route files share.
 * handleRequest runs admitRequest first, then tries the fixed-path table, then the project routes,
 * then the run routes, and finally serves a page file. Most handlers read their parameters on the
 * event thread and pass slow work, such as config loading, usage reads, folder listing and
 * history, to a worker lane through offloadReply. offloadReply answers on the event thread with
 * the work's Reply, or with failureReply's status and {error} body when the work throws. The
 * helpers parse bodies, resolve folder parameters and turn Error codes into HTTP statuses.
 */
#include "server/routes.hpp"

#include "config/catalog.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/payload.hpp"
#include "forecast/run_out.hpp"
#include "forecast/usage.hpp"
#include "history/history.hpp"
#include "records/run_state.hpp"
#include "routing/repo.hpp"
#include "routing/router.hpp"
#include "server/event_loop.hpp"
#include "server/folders.hpp"
#include "server/http_server.hpp"
#include "server/launch_lock.hpp"

#include <cmath>
#include <cstdlib>

namespace tovo::server {

namespace routes {

// Every failure body in these routes has this one-member shape, {error: text}.
Json errorBody(const std::string& text) {
  return Json{{"error", text}};
}

Reply failureReply(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    // Only the two named codes map to client statuses: ALREADY_EXECUTING_CODE becomes 409 and
    // BAD_REQUEST_CODE becomes 400. An Error with any other code becomes 500.
    const int status = e.code() == ALREADY_EXECUTING_CODE ? 409 : e.code() == BAD_REQUEST_CODE ? 400 : 500;
    return {status, errorBody(e.what())};
  } catch (const std::exception& e) {
    return {500, errorBody(e.what())};
  } catch (...) {
    // A thrown value that does not derive from std::exception still gets a JSON 500 answer, so
    // this function always returns a Reply.
    return {500, errorBody("unexpected failure")};
  }
}

void replyFailure(Exchange& exchange, std::exception_ptr error) {
  const Reply reply = failureReply(error);
  exchange.reply(reply.status, reply.body);
}

// Both callbacks hold a copy of the exchange's shared_ptr, which keeps it alive until the worker's
// result comes back. The success callback sends the Reply's status and body unchanged, and the
// failure callback goes through failureReply.
void offloadReply(ServerState& state, const std::shared_ptr<Exchange>& exchange, std::function<Reply()> work,
                  Lane lane) {
  state.eventLoop.compute<Reply>(
      std::move(work), [exchange](Reply reply) { exchange->reply(reply.status, reply.body); },
      [exchange](std::exception_ptr error) { replyFailure(*exchange, error); }, lane);
}

void offloadReply(ServerState& state, const std::shared_ptr<Exchange>& exchange,
                  std::function<Reply()> work) {
  // Handlers that name no lane share the General lane.
  offloadReply(state, exchange, std::move(work), Lane::General);
}

// Unlike offloadReply, the continuation sends the reply itself. A throw from it is caught here and
// answered the same way as a worker failure. No lane is passed, so compute's own default applies.
void offloadThen(ServerState& state, const std::shared_ptr<Exchange>& exchange, std::function<Json()> work,
                 std::function<void(Json)> then) {
  state.eventLoop.compute<Json>(
      std::move(work),
      [exchange, then = std::move(then)](Json result) {
        try {
          then(std::move(result));
        } catch (...) {
          replyFailure(*exchange, std::current_exception());
        }
      },
      [exchange](std::exception_ptr error) { replyFailure(*exchange, error); });
}

forecast::UsageRecord readLiveUsage(const config::Config& config) {
  forecast::UsageReadOptions options;
  // Every caller of this helper gets the same fixed limit of 5000 ms.
  options.timeoutMs = 5000;
  return forecast::readProviderUsage(config, options);
}

Json requestBody(const Exchange& exchange) {
  const std::string& text = exchange.request().body;
  // An empty body counts as {}, so routes whose members are all optional accept a POST with no
  // body. A body such as [] or 3 is refused with 400.
  if (text.empty()) return Json::object();
  Json body = parseJsonOrThrow(text);
  if (!body.is_object()) throw Error("Request body must be a JSON object", BAD_REQUEST_CODE);
  return body;
}

std::string safeCwd(const Json& value, const std::string& fallback) {
  // Null stands for an absent parameter and selects the fallback. A number, boolean, array or
  // object is refused with 400.
  if (!value.is_null() && !value.is_string()) throw Error("Folder must be given as text", BAD_REQUEST_CODE);
  const std::string given = value.is_string() ? value.get<std::string>() : "";
  // The system would read the path only up to the NUL: another folder than the one named.
  if (given.find('\0') != std::string::npos)
    throw Error("Folder must not contain a NUL character", BAD_REQUEST_CODE);
  // The folder is made absolute against the process's current directory, not against startDir. An
  // empty given value selects the fallback instead.
  const std::string target = resolvePath(currentDir(), given.empty() ? fallback : given);
  if (!isDirectory(target)) throw Error("Project directory not found: " + target);
  return target;
}

std::optional<std::string> optionalCwd(const Json& value) {
  // A string of only spaces counts as absent, so ?cwd=%20 yields no folder instead of resolving a
  // blank path. Non-string values still go on to safeCwd, which refuses them with 400.
  if (value.is_null() || (value.is_string() && trim(value.get<std::string>()).empty())) return std::nullopt;
  return safeCwd(value, "");
}

std::string textMember(const Json& body, const char* key) {
  return stringOr(body, key, "");
}

Json withProvider(Json overrides, const std::string& provider) {
  // An empty provider leaves the overrides untouched, so the config's own provider choice applies.
  if (!provider.empty()) overrides["provider"] = provider;
  return overrides;
}

namespace {

// Turns a query parameter into Json so it can go through the same safeCwd and optionalCwd checks
// as body members. A missing parameter becomes null, which those helpers treat as absent.
Json param(const Exchange& exchange, const char* name) {
  const auto value = exchange.request().param(name);
  return value ? Json(*value) : Json(nullptr);
}

// This is fixed at compile time: every build not for Apple reports linux.
Json platformName() {
#if defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

void getUsage(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Request& r = ex->request();
  // Without a provider parameter, usage is read for codex.
  const std::string provider = r.param("provider").value_or("codex");
  // Sent to the Usage lane, the same lane that continueRun and the run capacity route use for
  // their usage reads.
  offloadReply(
      s, ex,
      [provider]() -> Reply {
        // Each request loads a fresh config in balanced mode, and only the provider comes from the
        // query.
        const config::Config config = config::loadConfig(Json{{"provider", provider}, {"mode", "balanced"}});
        const forecast::UsageRecord usage = readLiveUsage(config);
        Json answer = forecast::toJson(usage);
        // The read has joined the user's series, so each window's projection counts it; the
        // page draws it beside the window's bar and in the header chip.
        Json runOut = Json::array();
        // The series file is loaded on the worker for every request and projected against this
        // live reading.
        for (const auto& p :
             forecast::projectRunOuts(forecast::loadUsageSeries(config::usageSeriesPath()), usage))
          runOut.push_back(forecast::toJson(p));
        answer["runOut"] = std::move(runOut);
        return {200, std::move(answer)};
      },
      Lane::Usage);
}

void getBetaDiagnostics(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  offloadReply(s, ex, []() -> Reply { return {200, diagnostics::betaDiagnosticsStatus()}; });
}

void postBetaDiagnostics(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  // requestBody can throw on the event thread; handleRequest's catch answers that failure.
  const Json body = requestBody(*ex);
  const Json& enabled = memberOr(body, "enabled");
  // A missing or non-boolean enabled is answered 400 here, before any work is queued.
  if (!enabled.is_boolean()) return ex->reply(400, errorBody("enabled must be true or false"));
  // Only the bool is captured, so the worker does not depend on the parsed body.
  offloadReply(s, ex, [on = enabled.get<bool>()]() -> Reply {
    return {200, diagnostics::setBetaDiagnostics(on)};
  });
}

void getBetaDiagnosticsPreview(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Json cwd = param(*ex, "cwd");
  offloadReply(s, ex, [cwd]() -> Reply {
    const auto target = optionalCwd(cwd);
    Json receipt;
    if (target)
      for (const auto& state : records::listRunStates(*target)) {
        const Json payload = state.receipt ? memberOr(*state.receipt, "payload") : Json();
        if (state.status == records::RunStatus::Complete && payload.is_object()) {
          receipt = payload;
          break;
        }
      }
    // With no folder, no complete run or no payload, the preview uses exampleReceipt and reports
    // source as example.
    const bool example = receipt.is_null();
    if (example) receipt = exampleReceipt();
    Json settings = config::readSettings();
    // Sharing is switched on only in this local copy of the settings, so the preview shows the
    // full payload even while sharing is off.
    settings["betaDiagnosticsEnabled"] = true;
    const std::string installId = stringOr(settings, "betaDiagnosticsInstallId");
    settings["betaDiagnosticsInstallId"] = installId.empty() ? "example-install-id" : installId;
    return {200, Json{{"source", example ? "example" : "latest_completed_run"},
                      {"payload", diagnostics::buildBetaEvidencePayload(receipt, settings, nowMs())}}};
  });
}

void getFoldersRoots(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  // The server state is captured by reference, so it must outlive the queued work.
  offloadReply(s, ex, [&s]() -> Reply {
    return {200, Json{{"roots", folderRoots(s.startDir)}, {"platform", platformName()}}};
  });
}

void getFoldersList(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Json folder = param(*ex, "path");
  // A missing path lists startDir. Any given path first passes safeCwd's checks.
  offloadReply(s, ex, [&s, folder]() -> Reply { return {200, listFolders(safeCwd(folder, s.startDir))}; });
}

void getFoldersSearch(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Request& r = ex->request();
  const std::string query = r.param("q").value_or("");
  offloadReply(s, ex, [&s, query]() -> Reply {
    // Results are capped at FOLDER_SEARCH_LIMIT. An absent q is searched as the empty query.
    return {200, searchProjectFolders(query, s.startDir, FOLDER_SEARCH_LIMIT)};
  });
}

void postFoldersPick(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Json body = requestBody(*ex);
  offloadReply(
      s, ex,
      [&s, body]() -> Reply {
        std::string start = s.startDir;
        // A startPath that is present but null or blank falls back to startDir. A value that is
        // neither a string nor null makes optionalCwd throw a 400.
        if (hasMember(body, "startPath")) start = optionalCwd(body["startPath"]).value_or(s.startDir);
        const auto picked = pickFolderNative(start);
        // A cancelled pick is still answered 200, with path null and method cancelled.
        return {200, picked ? *picked : Json{{"path", nullptr}, {"method", "cancelled"}}};
      },
      Lane::Picker);
}

void getHistory(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Request& r = ex->request();
  const Json cwd = param(*ex, "cwd");
  const auto limitText = r.param("limit");
  offloadReply(s, ex, [cwd, limitText]() -> Reply {
    const auto target = optionalCwd(cwd);
    // A request with no folder gets an empty summary list, not an error.
    if (!target) return {200, Json{{"summaries", Json::array()}}};
    // A limit that is not a number is passed on as such; the history then uses its default.
    double limit = 20;
    if (limitText) {
      const std::string t = trim(*limitText);
      char* end = nullptr;
      const double v = std::strtod(t.c_str(), &end);
      // With no limit parameter, 20 is used. Otherwise ?limit=10 gives 10, a blank value gives 0,
      // and ?limit=10x stops strtod at x and gives NaN.
      limit = t.empty() ? 0 : (end && *end == '\0' ? v : std::nan(""));
    }
    return {200, history::summarizeHistory(*target, limit)};
  });
}

void getModels(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  offloadReply(s, ex, []() -> Reply { return {200, catalogListing(true)}; });
}

void postCatalogRefresh(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  // Uses the Network lane, as feedback sharing does.
  offloadReply(
      s, ex,
      []() -> Reply {
        config::RefreshOptions options;
        options.force = true;
        options.silent = true;
        return {200, config::refreshCatalog(options)};
      },
      Lane::Network);
}

void postPlan(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Json body = requestBody(*ex);
  offloadReply(s, ex, [&s, body]() -> Reply {
    // An absent cwd plans against startDir.
    const std::string target = safeCwd(memberOr(body, "cwd"), s.startDir);
    const std::string mode = textMember(body, "mode");
    // Planning always loads the config with dryRun true. An empty mode becomes balanced, and an
    // empty provider is left to the config.
    const config::Config cfg = config::loadConfig(withProvider(
        Json{{"mode", mode.empty() ? "balanced" : mode}, {"dryRun", true}}, textMember(body, "provider")));
    const routing::RepoSummary repo = routing::inspectRepo(target);
    // The task text is routed against the inspected repo summary. An absent task is passed as the
    // empty string.
    const auto route = routing::routeTask(textMember(body, "task"), repo, cfg);
    return {200, Json{{"mode", cfg.mode},
                      {"provider", cfg.provider},
                      {"repo", repo.toJson()},
                      {"route", route.toJson()}}};
  });
}

void serveStatic(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const auto relative = staticRelativePath(ex->request().path);
  // A path that staticRelativePath refuses is answered 400 before any file is looked at.
  if (!relative) return ex->reply(400, errorBody("Invalid path"));
  const std::string file = joinPath(s.uiDir, *relative);
  // A missing file and a directory are both answered 404.
  if (!isRegularFile(file)) return ex->replyText(404, "Not found");
  ex->replyFile(file, staticContentType(file));
}

using RouteHandler = void (*)(ServerState&, const std::shared_ptr<Exchange>&);
// One row of the fixed-path table. Method and path must equal the request's exactly, so no case or
// trailing-slash variants match.
struct Route {
  std::string_view method;
  std::string_view path;
  RouteHandler handle;
};

// The general routes, each with a fixed path. The project routes and a run's own routes come after
// these, each group matching its own paths, and whatever matches no route is a file of the page.
const Route ROUTES[] = {
    {"GET", "/api/status", statusRoute},
    {"GET", "/api/usage", getUsage},
    {"GET", "/api/beta-diagnostics", getBetaDiagnostics},
    {"POST", "/api/beta-diagnostics", postBetaDiagnostics},
    {"GET", "/api/beta-diagnostics/preview", getBetaDiagnosticsPreview},
    {"GET", "/api/folders/roots", getFoldersRoots},
    {"GET", "/api/folders/list", getFoldersList},
    {"GET", "/api/folders/search", getFoldersSearch},
    {"POST", "/api/folders/pick", postFoldersPick},
    {"GET", "/api/history", getHistory},
    {"GET", "/api/models", getModels},
    {"POST", "/api/catalog/refresh", postCatalogRefresh},
    {"POST", "/api/plan", postPlan},
    {"GET", "/api/settings", settingsRoute},
    {"POST", "/api/settings", settingsRoute},
};

} // namespace

} // namespace routes

void handleRequest(ServerState& state, const std::shared_ptr<Exchange>& exchange) {
  try {
    // admitRequest answers the requests it refuses, so a false here means the reply has already
    // been sent.
    if (!routes::admitRequest(state, exchange)) return;
    const Request& request = exchange->request();
    // Each method and path pair appears only once in the table, so the order of its rows does not
    // change which handler runs.
    for (const routes::Route& route : routes::ROUTES)
      if (route.method == request.method && route.path == request.path) return route.handle(state, exchange);
    // Project routes are tried before run routes. A group that returns false does not own the path
    // and leaves the request to the next step.
    if (routes::handleProjectRoute(state, exchange)) return;
    if (routes::handleRunRoute(state, exchange)) return;
    // Whatever remains, including an /api path that no group claims, is looked up among the page
    // files.
    routes::serveStatic(state, exchange);
  } catch (...) {
    // Only throws on the event thread arrive here, such as requestBody's 400. Failures inside
    // offloaded work are answered by their own callbacks.
    routes::replyFailure(*exchange, std::current_exception());
  }
}

} // namespace tovo::server
