/*
 * Prepares or selects the project folder and prints a checklist of what is now in place.
 */
#include "cli/commands.hpp"

#include "workspace/project.hpp"

#include <iostream>

namespace tovo::cli {

int prepareCommand(const ParsedArgs& args) {
  const workspace::PreparationResult result = workspace::prepareProject(args.cwd);
  // The short commit id, or "yes" for a repository without commits.
  const std::string head = result.repo.gitHead ? result.repo.gitHead->substr(0, 8) : "yes";
  // "prepared" when this call set the project up; otherwise the existing project was only
  // selected.
  std::cout << "Tovo project " << (result.prepared ? "prepared" : "selected") << "\n"
            << "\n"
            << "✓ Project: " << result.cwd << "\n"
            << "✓ Git repository: " << head << "\n";
  // The baseline line appears only when a baseline commit was made; a missing file count prints as
  // 0.
  if (result.baselineCreated)
    std::cout << "✓ Baseline commit: " << result.baselineFiles.value_or(0) << " file(s)\n";
  std::cout << "✓ Local metadata: " << result.path << "\n"
            << "✓ Local safety exclusions prepared\n";
  return 0;
}

} // namespace tovo::cli
