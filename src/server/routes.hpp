#pragma once

#include "core/json.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovo::config {
struct Config;
}
namespace tovo::forecast {
struct UsageRecord;
}
namespace tovo::workspace {
struct ObjectiveContext;
}

namespace tovo::server {

class Exchange;
class EventLoop;
enum class Lane; // server/event_loop.hpp
class RunRegistry;
struct UiRun;

// A reading of files kept while none of them changed: each file's identity, size and times are
// compared before the kept value is used. A file changed in the last second is not trusted to
// show a later change in its times (they come from a coarse clock), so such a reading is not
// kept. Safe to use from any thread.
class KeptReading {
public:
  // The files' stamps as they are now, taken before the reading they vouch for.
  struct Stamps {
    std::vector<std::string> paths;
    std::vector<std::string> values;
    std::int64_t newestMs = 0;
    std::int64_t takenMs = 0;
  };
  static Stamps stamp(std::vector<std::string> paths);
  // The kept value when every file stamps as it did and its time has not run out.
  std::optional<Json> get() const;
  // The same, as dumpLine printed it.
  std::shared_ptr<const std::string> getPrinted() const;
  // Keeps `value`, read after `before` was taken, until `untilMs` at the latest.
  void keep(Json value, Stamps before, std::int64_t untilMs);

private:
  bool holds() const;

  mutable std::mutex m_mutex;
  std::optional<Json> m_value;
  std::shared_ptr<const std::string> m_printed;
  Stamps m_stamps;
  std::int64_t m_untilMs = 0;
};

// What /api/status is answered from between changes: the members that name no folder, and the
// whole answer for a request that names none while the start folder has no unfinished job.
struct StatusCache {
  KeptReading configuration;
  KeptReading withoutFolder;
};

// What every route works with. Touched only on the event thread.
struct ServerState {
  EventLoop& eventLoop;
  RunRegistry& runs;
  std::string startDir;  // the --cwd folder: fallback project, first folder root
  std::string uiDir;     // the browser files
  std::string apiSecret; // what API requests must carry; empty opens nothing
  std::shared_ptr<StatusCache> statusCache = std::make_shared<StatusCache>();
};

// Answers one request: the API routes first, then the static files.
void handleRequest(ServerState& state, const std::shared_ptr<Exchange>& exchange);

namespace routes {

// Failures that are the caller's fault carry this code and are answered 400.
inline constexpr const char* BAD_REQUEST_CODE = "TOVO_BAD_REQUEST";

struct Reply {
  int status = 200;
  Json body;
};

Json errorBody(const std::string& text);
// 409 for the launch lock's refusal, 400 for a bad request, else 500; body {error}.
void replyFailure(Exchange& exchange, std::exception_ptr error);
// The same answer as a status and body.
Reply failureReply(std::exception_ptr error);
// Runs `work` on a worker of the lane (the general one unless named) and answers with its reply
// (or its failure) on the event thread.
void offloadReply(ServerState& state, const std::shared_ptr<Exchange>& exchange, std::function<Reply()> work);
void offloadReply(ServerState& state, const std::shared_ptr<Exchange>& exchange, std::function<Reply()> work,
                  Lane lane);
// Runs `work` on a worker, then `then` with its result on the event thread; a failure of either
// is answered with replyFailure.
void offloadThen(ServerState& state, const std::shared_ptr<Exchange>& exchange, std::function<Json()> work,
                 std::function<void(Json)> then);

// The provider's live usage for a configuration, given up after the usage read's time limit.
forecast::UsageRecord readLiveUsage(const config::Config& config);

// The request body as an object: empty is {}, invalid JSON fails, anything but an object is 400.
Json requestBody(const Exchange& exchange);
// The folder named by `value` (else `fallback`) made absolute; fails with "Project directory not
// found: <path>" unless it is an existing directory.
std::string safeCwd(const Json& value, const std::string& fallback);
// None for an absent or blank value, else safeCwd.
std::optional<std::string> optionalCwd(const Json& value);
// A text member of a body ("" when absent or not text).
std::string textMember(const Json& body, const char* key);
// Config overrides with the body's provider when it names one.
Json withProvider(Json overrides, const std::string& provider);

// Lets the request through (true) or answers it: an API request without the user's secret is
// refused, a page load carrying the secret in its address sets the secret's cookie.
bool admitRequest(ServerState& state, const std::shared_ptr<Exchange>& exchange);

// The project and objective routes: preparing a folder, resuming, forecasting, approving, running.
bool handleProjectRoute(ServerState& state, const std::shared_ptr<Exchange>& exchange);
// The run context the routes answer for an objective's workspace.
Json runContextOf(const workspace::ObjectiveContext& ctx);
// What of a saved forecast leaves the server: no scout stages, execution steps or thread.
Json publicForecast(const Json& record);
// A run's own routes, /api/run/<id>/...
bool handleRunRoute(ServerState& state, const std::shared_ptr<Exchange>& exchange);
// GET and POST /api/settings: the preferences the page can change besides diagnostics.
void settingsRoute(ServerState& state, const std::shared_ptr<Exchange>& exchange);

// Continues a paused UI run as POST /api/run/<id>/continue does, with its guards, answering
// through `done` (202 once the child started).
void continueRun(ServerState& state, UiRun& run, std::function<void(int status, const Json& body)> done);
// POST /api/run/<id>/auto-continue {enabled}: continue by itself once capacity returns.
void autoContinueRoute(ServerState& state, const std::shared_ptr<Exchange>& exchange, UiRun& run);
// GET /api/run/<id>/allowance: the allowance figures of the run's turns from the ledger.
void allowanceRoute(ServerState& state, const std::shared_ptr<Exchange>& exchange, UiRun& run);
} // namespace routes

// The status payload (GET /api/status) for a folder, or for none. Never fails for the settings
// or the catalog: what cannot be loaded is left null or empty and its message put in `configError`.
// Writes nothing: the folder's Git files and exclude file stay as they are.
Json statusPayload(const ServerState& state, const std::optional<std::string>& target);
// GET /api/status: with no folder named, the start folder when it has an unfinished job. Answered
// on the spot from the kept reading while it holds.
void statusRoute(ServerState& state, const std::shared_ptr<Exchange>& exchange);
// {source, version, updatedAt, checkedAt, stale} of the model catalog plus, with `providers`,
// one listing per catalog provider.
Json catalogListing(bool withProviders);
Json providerListings(const Json& catalog);
// The receipt the diagnostics preview shows when a folder has no completed run.
Json exampleReceipt();

} // namespace tovo::server
