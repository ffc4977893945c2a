// The project's own files as Tovo reads them when it takes a folder in: the project's
// `package.json` for its test, build, lint, type-check and profile commands, and the project
// metadata Tovo stored in `.fernwhisk/project.json`. The input is package.json, "\n\x1e\n",
// project.json; a missing second piece leaves no metadata file.
//
// Checked: the commands record has exactly its five members, each null or one of the commands
// Tovo knows for a package; the metadata reads as an object or not at all; only tovo::Error
// comes out.

#include "config/paths.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "workspace/project.hpp"

#include <cstdlib>
#include <set>

using namespace tovo;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

const std::set<std::string> PACKAGE_COMMANDS = {"npm test",          "npm run build",      "npm run lint",
                                                "npm run typecheck", "npm run type-check", "npm run profile",
                                                "npm run benchmark"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::isolateEnvironment();
  const std::string cwd = fuzz::emptyProjectDir();
  const std::vector<std::string_view> pieces = fuzz::splitInput(fuzz::asText(data, size), "\n\x1e\n");
  fuzz::writeWholeFile(cwd + "/package.json", pieces[0]);
  if (pieces.size() > 1) fuzz::writeWholeFile(config::projectMetadataPath(cwd), pieces[1]);

  const Json commands = workspace::detectProjectCommands(cwd);
  check(commands.is_object() && commands.size() == 5);
  for (const char* key : {"test", "build", "lint", "typecheck", "profile"}) {
    check(commands.contains(key));
    const Json& command = commands[key];
    check(command.is_null() || (command.is_string() && PACKAGE_COMMANDS.count(command.get<std::string>())));
  }
  (void)dumpLine(commands);

  const std::optional<Json> project = workspace::readProject(cwd);
  check(!project || project->is_object());
  if (project) (void)dumpLine(*project);
  return 0;
}
