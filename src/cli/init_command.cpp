#include "cli/commands.hpp"

#include "workspace/project.hpp"

#include <iostream>

namespace tovo::cli {

namespace {

// The short commit id, or "yes" for a repository without commits.
std::string headLabel(const routing::RepoSummary& repo) {
  return repo.gitHead ? repo.gitHead->substr(0, 8) : "yes";
}

} // namespace

int initCommand(const ParsedArgs& args) {
  const workspace::ProjectInit init = workspace::initProject(args.cwd);
  std::cout << "Tovo project initialized\n"
            << "\n"
            << "✓ Git repository: " << headLabel(init.repo) << "\n"
            << "✓ Local metadata: " << init.path << "\n"
            << "✓ Local Git exclusions prepared\n";
  return 0;
}

} // namespace tovo::cli
