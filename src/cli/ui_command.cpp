/*
 * Starts the local web interface after an optional catalogue refresh, and refuses any port that is
 * not a whole number from 0 to 65535.
 */
#include "cli/commands.hpp"

#include "config/catalog.hpp"
#include "core/errors.hpp"
#include "server/ui_server.hpp"

#include <cmath>

namespace tovo::cli {

int uiCommand(const ParsedArgs& args) {
  config::RefreshOptions refresh;
  refresh.url = args.catalogUrl;
  refresh.silent = true;
  config::maybeRefreshCatalog(refresh);

  // The port arrives as a double, so it is checked before the cast: 8080.5, NaN or 70000 cannot be
  // converted safely to int.
  if (!std::isfinite(args.port) || args.port != std::floor(args.port) || args.port < 0 || args.port > 65535)
    throw Error("Port must be a whole number from 0 to 65535.");
  server::UiServerOptions options;
  options.cwd = args.cwd;
  options.port = static_cast<int>(args.port);
  options.open = args.open;
  server::runUiServer(options);
  return 0;
}

} // namespace tovo::cli
