#include "server/routes.hpp"

#include "config/settings.hpp"
#include "server/http_server.hpp"

namespace tovo::server::routes {

namespace {

Json preferences(const Json& settings) {
  return Json{{"pauseOverForecast", memberOr(settings, "pauseOverForecast") == Json(true)}};
}

} // namespace

bool handlePreferenceRoute(ServerState& s, const std::shared_ptr<Exchange>& ex) {
  const Request& r = ex->request();
  if (r.path != "/api/settings") return false;
  if (r.method == "GET") {
    offloadReply(s, ex, []() -> Reply { return {200, preferences(config::readSettings())}; });
    return true;
  }
  if (r.method != "POST") return false;
  const Json body = requestBody(*ex);
  const Json& pause = memberOr(body, "pauseOverForecast");
  if (!pause.is_boolean()) {
    ex->reply(400, errorBody("pauseOverForecast must be true or false"));
    return true;
  }
  offloadReply(s, ex, [on = pause.get<bool>()]() -> Reply {
    return {200, preferences(config::writeSettings(Json{{"pauseOverForecast", on}}))};
  });
  return true;
}

} // namespace tovo::server::routes
