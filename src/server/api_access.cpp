/*
 * Gates a request on the API secret, which may be offered as a query parameter, a header or a
 * cookie. checkApiSecret decides whether the request passes, is refused with 401, or is redirected
 * to the root with the secret set as a cookie.
 */
#include "server/routes.hpp"

#include "core/api_secret.hpp"
#include "core/text.hpp"
#include "server/http_server.hpp"

namespace tovo::server::routes {

// True means the caller should go on handling the request. On false a reply has already been sent.
bool admitRequest(ServerState& state, const std::shared_ptr<Exchange>& exchange) {
  const Request& request = exchange->request();
  const auto cookie = request.header("cookie");
  const auto header = request.header(toLowerAscii(API_SECRET_HEADER));
  const auto param = request.param(API_SECRET_PARAM);
  SecretOffer offer{request.method, request.path, std::nullopt, std::nullopt, std::nullopt};
  if (param) offer.param = *param;
  if (header) offer.header = *header;
  if (cookie) offer.cookie = *cookie;
  switch (checkApiSecret(offer, state.apiSecret)) {
  case SecretCheck::Pass:
    return true;
  case SecretCheck::Refuse:
    exchange->reply(401, errorBody("Unauthorized: open Tovo at the address 'tovo-ai ui' printed"));
    return false;
  case SecretCheck::SetCookie:
    // The bare address keeps the secret out of the address bar, the history and bookmarks.
    exchange->redirectSettingCookie("/", secretCookie(state.apiSecret));
    return false;
  }
  return true;
}

} // namespace tovo::server::routes
