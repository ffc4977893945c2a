/*
 * Shows the run history of --cwd, at most --limit runs, as one JSON document or as the text
 * report.
 */
#include "cli/commands.hpp"
#include "history/history.hpp"

#include <iostream>

namespace tovo::cli {

int historyCommand(const ParsedArgs& args) {
  if (args.json)
    std::cout << dumpPretty(history::summarizeHistory(args.cwd, args.limit)) << "\n";
  else
    history::printHistory(args.cwd, args.limit, std::cout);
  return 0;
}

} // namespace tovo::cli
