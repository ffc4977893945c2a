/*
 * Lists the model catalogue: a text report by default, or the server's catalogue listing as JSON
 * with --json.
 */
#include "cli/commands.hpp"

#include "config/catalog.hpp"
#include "server/routes.hpp"

#include <iostream>

namespace tovo::cli {

int modelsCommand(const ParsedArgs& args) {
  // printModels runs its own forced refresh when asked, so the text path passes the flag through.
  if (!args.json) {
    config::printModels(args.refresh);
    return 0;
  }
  // The JSON path refreshes silently first, so the printed JSON is the only output.
  if (args.refresh) {
    config::RefreshOptions refresh;
    refresh.force = true;
    refresh.silent = true;
    config::refreshCatalog(refresh);
  }
  std::cout << dumpPretty(server::catalogListing(true)) << "\n";
  return 0;
}

} // namespace tovo::cli
