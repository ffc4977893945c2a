#include "workspace/project.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"
#include "routing/git.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <tuple>
#include <utility>

namespace tovo::workspace {

namespace {

// Preparation reads and writes whole repositories, so its queries get the larger cap too.
std::string gitQuery(const std::string& cwd, const std::vector<std::string>& args) {
  return routing::gitText(cwd, args, routing::GIT_STRICT_OUTPUT_CAP);
}

std::string gitRun(const std::string& cwd, const std::vector<std::string>& args) {
  return routing::gitStrict(cwd, args, routing::GIT_STRICT_OUTPUT_CAP);
}

std::string absolutePath(const std::string& path) {
  return resolvePath(currentDir(), path);
}

std::string workTreeRoot(const std::string& folder) {
  const std::string top = gitQuery(folder, {"rev-parse", "--show-toplevel"});
  return top.empty() ? folder : top;
}

// The folder with every link resolved, or the path as given when it cannot be resolved.
std::string realFolder(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

bool isSameOrAbove(const std::string& folder, const std::string& other) {
  return folder == "/" || other == folder || startsWith(other, folder + "/");
}

// A new repository commits everything in its folder. The file system root, the user's home
// folder and every folder above it hold private keys and credentials, never one project.
void refuseSweepingFolder(const std::string& folder) {
  const std::string real = realFolder(folder);
  std::vector<std::string> homes = {homeDir()};
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) homes.push_back(pw->pw_dir);
  std::string what;
  if (real == "/")
    what = "the root folder";
  else
    for (const auto& home : homes) {
      const std::string realHome = realFolder(home);
      if (real == realHome) {
        what = "your home folder";
        break;
      }
      if (isSameOrAbove(real, realHome)) {
        what = "a folder that holds your home folder";
        break;
      }
    }
  if (what.empty()) return;
  throw Error("Tovo will not turn " + what + " into a Git project, because every file in it would be " +
              "committed: " + folder + ". Choose a project folder inside it, or start without a folder " +
              "to work in a managed workspace.");
}

// A folder whose subfolders are Git repositories holds projects: one repository made over it
// would commit every one of them. A link to a repository elsewhere does not count.
void refuseFolderOfProjects(const std::string& folder) {
  std::vector<std::string> projects;
  for (const DirEntry& entry : listDirectory(folder).value_or(std::vector<DirEntry>{})) {
    const bool folderEntry = entry.kind == EntryKind::Directory ||
                             (entry.kind == EntryKind::Unknown && isDirectory(joinPath(folder, entry.name)));
    if (folderEntry && fileExists(joinPath(joinPath(folder, entry.name), ".git")))
      projects.push_back(oneLineText(entry.name));
  }
  if (projects.empty()) return;
  std::sort(projects.begin(), projects.end());
  constexpr std::size_t NAMED = 5;
  std::string names;
  for (std::size_t k = 0; k < projects.size() && k < NAMED; ++k)
    names += (k ? ", " : "") + projects[k];
  if (projects.size() > NAMED) names += " and " + std::to_string(projects.size() - NAMED) + " more";
  throw Error("This looks like a folder of projects; choose one of them: " + names + " (in " + folder + ").");
}

// Git's own data: a bare repository or the .git folder of a work tree. A repository made in
// there commits Git's files, and pushes from it go astray.
void refuseGitData(const std::string& folder) {
  if (gitQuery(folder, {"rev-parse", "--is-inside-git-dir"}) == "true" ||
      gitQuery(folder, {"rev-parse", "--is-bare-repository"}) == "true")
    throw Error("Tovo cannot prepare a folder inside Git's own data (a bare repository or a .git folder): " +
                folder + ". Choose the project's work tree instead.");
}

// The folder names among the exclusion rules that the repository tracks files in, at any
// depth. Excluding such a folder would hide new files there from status and the fingerprint.
std::set<std::string> trackedRuleFolders(const std::string& root) {
  std::vector<std::string> pathspecs = {"--"};
  std::set<std::string> folders;
  for (const auto& rule : LOCAL_EXCLUDES) {
    if (rule.size() < 2 || rule.back() != '/' || rule == ".fernwhisk/") continue;
    const std::string name = rule.substr(0, rule.size() - 1);
    folders.insert(name);
    pathspecs.push_back(":(glob)**/" + name + "/**");
  }
  std::vector<std::string> args = {"ls-files", "-z"};
  args.insert(args.end(), pathspecs.begin(), pathspecs.end());
  std::set<std::string> tracked;
  // Not a repository yet, or an index Git cannot read: nothing is known to be tracked.
  const std::string listing = gitQuery(root, args);
  for (const std::string& path : split(listing, std::string_view("\0", 1))) {
    const std::vector<std::string> parts = split(path, "/");
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      if (folders.count(parts[i])) tracked.insert(parts[i]);
  }
  return tracked;
}

std::string projectFile(const std::string& root) {
  return config::projectMetadataPath(root);
}

// Writes .fernwhisk/project.json at the root and returns its path and content.
std::pair<std::string, Json> writeProjectMetadata(const std::string& root,
                                                  const std::vector<std::string>& added) {
  Json data = Json::object();
  data["schemaVersion"] = PROJECT_SCHEMA_VERSION;
  data["createdAt"] = nowIso();
  data["repository"] = root;
  data["commands"] = detectProjectCommands(root);
  data["localExclusions"] = Json(added);
  const std::string path = projectFile(root);
  writeFileAtomic(path, dumpFile(data));
  return {path, data};
}

ProjectInit initializeRoot(const std::string& root) {
  const std::vector<std::string> added = ensureLocalGitExclusions(root);
  auto [path, data] = writeProjectMetadata(root, added);
  ProjectInit init;
  init.path = path;
  init.data = std::move(data);
  init.repo = routing::inspectRepo(root);
  init.cwd = root;
  return init;
}

// Creates the repository, adds the exclusions and commits the folder's files. Returns the rules
// added and the number of files in the baseline.
std::pair<std::vector<std::string>, int> createRepository(const std::string& folder) {
  try {
    gitRun(folder, {"init", "-q", "-b", "main"});
  } catch (const Error&) {
    // Git before 2.28 cannot choose the first branch.
    gitRun(folder, {"init", "-q"});
  }
  std::vector<std::string> added = ensureLocalGitExclusions(folder);
  gitRun(folder, {"add", "-A"});
  const int staged =
      static_cast<int>(nonEmptyLines(gitQuery(folder, {"diff", "--cached", "--name-only"})).size());
  if (staged > 0) {
    // One-off settings: the user's Git configuration is never written.
    gitRun(folder,
           {"-c", std::string("user.name=") + BASELINE_COMMITTER_NAME, "-c",
            std::string("user.email=") + BASELINE_COMMITTER_EMAIL, "commit", "-q", "-m", BASELINE_MESSAGE});
  }
  return {std::move(added), staged};
}

bool scriptPresent(const Json& scripts, const char* name) {
  const Json& v = memberOr(scripts, name);
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  return true;
}

Json commandsRecord(Json test, Json build, Json lint, Json typecheck, Json profile) {
  Json c = Json::object();
  c["test"] = std::move(test);
  c["build"] = std::move(build);
  c["lint"] = std::move(lint);
  c["typecheck"] = std::move(typecheck);
  c["profile"] = std::move(profile);
  return c;
}

std::optional<Json> npmCommands(const std::string& cwd) {
  const auto text = readFile(joinPath(cwd, "package.json"));
  if (!text) return std::nullopt;
  const auto pkg = parseJsonText(*text);
  if (!pkg || !pkg->is_object()) return std::nullopt;
  const Json& scripts = memberOr(*pkg, "scripts");
  if (!scripts.is_object()) return std::nullopt;

  Json test = nullptr;
  if (scriptPresent(scripts, "test")) {
    const Json& t = scripts["test"];
    // npm's placeholder script only fails; it is no test command.
    const bool placeholder = t.is_string() && contains(toLower(t.get<std::string>()), "no test specified");
    if (!placeholder) test = "npm test";
  }
  auto script = [&](const char* name, const char* command) -> Json {
    return scriptPresent(scripts, name) ? Json(command) : Json(nullptr);
  };
  Json typecheck = script("typecheck", "npm run typecheck");
  if (typecheck.is_null()) typecheck = script("type-check", "npm run type-check");
  Json profile = script("profile", "npm run profile");
  if (profile.is_null()) profile = script("benchmark", "npm run benchmark");
  return commandsRecord(std::move(test), script("build", "npm run build"), script("lint", "npm run lint"),
                        std::move(typecheck), std::move(profile));
}

} // namespace

Json ProjectInit::toJson() const {
  Json j = Json::object();
  j["path"] = path;
  j["data"] = data;
  j["repo"] = repo.toJson();
  j["cwd"] = cwd;
  return j;
}

Json PreparationResult::toJson() const {
  Json j = Json::object();
  j["action"] = action;
  j["prepared"] = prepared;
  j["baselineCreated"] = baselineCreated;
  if (baselineFiles) j["baselineFiles"] = *baselineFiles;
  j["cwd"] = cwd;
  j["path"] = path;
  j["data"] = data;
  j["repo"] = repo.toJson();
  if (safetyExclusions) j["safetyExclusions"] = Json(*safetyExclusions);
  return j;
}

PreparationResult prepareProject(const std::string& cwd) {
  const std::string folder = absolutePath(cwd);
  if (!isDirectory(folder)) throw Error("Project directory not found: " + folder);

  const routing::RepoSummary before = routing::inspectRepo(folder);
  PreparationResult result;
  if (!before.isGitRepo) {
    refuseSweepingFolder(folder);
    refuseGitData(folder);
    refuseFolderOfProjects(folder);
  }
  if (before.isGitRepo) {
    ProjectInit init = initializeRoot(workTreeRoot(folder));
    result.action = "existing";
    result.prepared = false;
    result.baselineCreated = false;
    result.cwd = init.cwd;
    result.path = std::move(init.path);
    result.data = std::move(init.data);
    result.repo = std::move(init.repo);
    return result;
  }

  // A repository this call creates is taken away again when its baseline cannot be made, so a
  // second attempt starts over instead of finding a repository without a baseline. A .git
  // that was there before (a damaged repository) is never removed.
  const std::string gitDir = joinPath(folder, ".git");
  const bool hadGitDir = fileExists(gitDir);
  std::vector<std::string> added;
  int staged = 0;
  try {
    std::tie(added, staged) = createRepository(folder);
  } catch (...) {
    if (!hadGitDir) removeTree(gitDir);
    throw;
  }

  auto [path, data] = writeProjectMetadata(folder, added);
  result.action = "prepared";
  result.prepared = true;
  result.baselineCreated = staged > 0;
  result.baselineFiles = staged;
  result.cwd = folder;
  result.path = std::move(path);
  result.data = std::move(data);
  result.repo = routing::inspectRepo(folder);
  result.safetyExclusions = std::move(added);
  return result;
}

ProjectInit initProject(const std::string& cwd) {
  const std::string folder = absolutePath(cwd);
  if (!routing::inspectRepo(folder).isGitRepo) throw Error("Tovo init requires a Git repository: " + folder);
  return initializeRoot(workTreeRoot(folder));
}

std::optional<Json> readProject(const std::string& cwd) {
  const auto text = readFile(projectFile(cwd));
  if (!text) return std::nullopt;
  auto data = parseJsonText(*text);
  if (!data || !data->is_object()) return std::nullopt;
  return data;
}

Json detectProjectCommands(const std::string& cwd) {
  if (auto npm = npmCommands(cwd)) return *npm;
  if (fileExists(joinPath(cwd, "pyproject.toml")) || fileExists(joinPath(cwd, "requirements.txt")))
    return commandsRecord("python -m unittest discover -s tests -v", nullptr, nullptr, nullptr, nullptr);
  if (fileExists(joinPath(cwd, "Cargo.toml")))
    return commandsRecord("cargo test", "cargo build", "cargo clippy", nullptr, nullptr);
  return commandsRecord(nullptr, nullptr, nullptr, nullptr, nullptr);
}

std::vector<std::string> ensureLocalGitExclusions(const std::string& root) {
  const std::string gitDir = joinPath(root, ".git");
  if (!fileExists(gitDir)) return {};
  const std::string infoDir = joinPath(gitDir, "info");
  // A .git file (linked work tree, submodule checkout) makes this fail, and the failure is raised.
  ensureDir(infoDir);
  const std::string excludePath = joinPath(infoDir, "exclude");
  const std::string text = readFile(excludePath).value_or("");
  const std::vector<std::string> lines = splitLines(text);
  const std::set<std::string> present(lines.begin(), lines.end());

  std::vector<std::string> added;
  for (const auto& rule : LOCAL_EXCLUDES)
    if (!present.count(rule)) added.push_back(rule);
  if (added.empty()) return added;
  const std::set<std::string> tracked = trackedRuleFolders(root);
  added.erase(std::remove_if(added.begin(), added.end(),
                             [&](const std::string& rule) {
                               return rule.back() == '/' && tracked.count(rule.substr(0, rule.size() - 1));
                             }),
              added.end());
  if (added.empty()) return added;

  std::string block = (!text.empty() && text.back() != '\n') ? "\n" : "";
  block += join(added, "\n");
  appendLine(excludePath, block); // one write; the final newline comes with it
  return added;
}

} // namespace tovo::workspace
