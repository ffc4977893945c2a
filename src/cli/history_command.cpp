#include "cli/commands.hpp"
#include "history/history.hpp"

#include <iostream>

namespace tovo::cli {

int historyCommand(const ParsedArgs& args) {
  history::printHistory(args.cwd, args.limit, std::cout);
  return 0;
}

} // namespace tovo::cli
