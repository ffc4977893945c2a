/*
 * Reads the action from the command's task words and either switches beta diagnostics sharing on,
 * switches it off, or reports whether it is on and whether a choice has been made yet, along with
 * the endpoint.
 */
#include "cli/commands.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "diagnostics/diagnostics.hpp"

#include <iostream>

namespace tovo::cli {

int diagnosticsCommand(const ParsedArgs& args) {
  // Trimming and lowercasing accept " ON " as "on"; no words at all means status.
  std::string action = toLower(trim(args.task));
  if (action.empty()) action = "status";
  if (action == "on") {
    const Json status = diagnostics::setBetaDiagnostics(true);
    std::cout
        << "Beta diagnostics: ON\n"
        << "Endpoint: " << stringOr(status, "endpoint") << "\n"
        << "Automatic receipts exclude objectives, prompts, source code, repository contents, filenames, "
           "file paths, secrets and generated code.\n";
  } else if (action == "off") {
    diagnostics::setBetaDiagnostics(false);
    std::cout << "Beta diagnostics: OFF\n"
              << "No automatic Tovo beta receipts will be sent to Marrowgate.\n";
  } else if (action == "status") {
    const Json status = diagnostics::betaDiagnosticsStatus();
    std::cout << "Beta diagnostics: " << (boolOr(status, "enabled", false) ? "ON" : "OFF")
              << (boolOr(status, "decided", false) ? "" : " (not decided yet)") << "\n"
              << "Endpoint: " << stringOr(status, "endpoint") << "\n";
  } else {
    // Any other word fails outright, so a mistyped action never changes the setting.
    throw Error("Diagnostics action must be status, on or off.");
  }
  return 0;
}

} // namespace tovo::cli
