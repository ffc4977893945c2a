/*
 * Serves the settings route, which exposes only the pauseOverForecast flag. A GET reads the
 * settings file, and any other method validates a boolean and writes only that key; both run
 * through offloadReply.
 */
#include "server/routes.hpp"

#include "config/settings.hpp"
#include "server/http_server.hpp"

namespace tovo::server::routes {

namespace {

Json preferences(const Json& settings) {
  // A missing or non-boolean stored value reads as false.
  return Json{{"pauseOverForecast", memberOr(settings, "pauseOverForecast") == Json(true)}};
}

} // namespace

void settingsRoute(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  if (ex->request().method == "GET")
    return offloadReply(s, ex, []() -> Reply { return {200, preferences(config::readSettings())}; });
  const Json body = requestBody(*ex);
  const Json& pause = memberOr(body, "pauseOverForecast");
  // A non-boolean value is rejected with 400 before anything is offloaded or written.
  if (!pause.is_boolean()) return ex->reply(400, errorBody("pauseOverForecast must be true or false"));
  offloadReply(s, ex, [on = pause.get<bool>()]() -> Reply {
    return {200, preferences(config::writeSettings(Json{{"pauseOverForecast", on}}))};
  });
}

} // namespace tovo::server::routes
