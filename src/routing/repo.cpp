#include "routing/repo.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "routing/git.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

namespace tovo::routing {

namespace {

const std::map<std::string, std::string>& extLang() {
  static const std::map<std::string, std::string> table = {
      {".ts", "TypeScript"}, {".tsx", "TypeScript"}, {".js", "JavaScript"}, {".jsx", "JavaScript"},
      {".py", "Python"},     {".rb", "Ruby"},        {".go", "Go"},         {".astro", "Astro"},
      {".rs", "Rust"},       {".php", "PHP"},        {".java", "Java"},     {".kt", "Kotlin"},
      {".swift", "Swift"},   {".cs", "C#"},          {".vue", "Vue"},       {".svelte", "Svelte"}};
  return table;
}

const std::pair<const char*, const char*> kLockFiles[] = {
    {"package-lock.json", "npm"}, {"pnpm-lock.yaml", "pnpm"}, {"yarn.lock", "yarn"},
    {"bun.lockb", "bun"},         {"uv.lock", "uv"},          {"poetry.lock", "poetry"},
    {"Cargo.lock", "cargo"}};

bool skippedEntry(const std::string& name) {
  static const char* kSkip[] = {".git",  ".fernwhisk", "node_modules", "dist",    "build",
                                ".next", ".astro",     ".wrangler",    "coverage"};
  return std::any_of(std::begin(kSkip), std::end(kSkip), [&](const char* s) { return name == s; });
}

std::string extensionOf(const std::string& path) {
  const std::string base = baseName(path);
  const size_t dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return base.substr(dot);
}

std::vector<std::string> walkFiles(const std::string& root) {
  std::vector<std::string> files;
  std::vector<std::string> stack{root};
  // Links are followed, so a link back up the tree would otherwise be walked forever.
  std::set<std::pair<dev_t, ino_t>> seenDirs;
  while (!stack.empty() && files.size() < static_cast<size_t>(WALK_FILE_CAP)) {
    const std::string dir = stack.back();
    stack.pop_back();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !seenDirs.insert({st.st_dev, st.st_ino}).second) continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    for (const auto& name : names) {
      if (skippedEntry(name)) continue;
      const std::string full = joinPath(dir, name);
      if (!fileExists(full)) continue; // broken link or vanished entry
      if (isDirectory(full)) {
        stack.push_back(full);
      } else {
        files.push_back(full);
        if (files.size() >= static_cast<size_t>(WALK_FILE_CAP)) break;
      }
    }
  }
  return files;
}

} // namespace

Json RepoSummary::toJson() const {
  Json j = Json::object();
  j["cwd"] = orNull(cwd);
  j["isGitRepo"] = isGitRepo;
  j["gitHead"] = orNull(gitHead);
  j["baselineFingerprint"] = orNull(baselineFingerprint);
  j["dirtyFiles"] = dirtyFiles;
  j["trackedFiles"] = trackedFiles;
  j["languages"] = languages;
  j["packageManagers"] = packageManagers;
  j["hasTests"] = hasTests;
  j["hasCi"] = hasCi;
  return j;
}

RepoSummary RepoSummary::fromJson(const Json& j) {
  RepoSummary s;
  s.cwd = stringOpt(j, "cwd");
  s.isGitRepo = boolOr(j, "isGitRepo", false);
  s.gitHead = stringOpt(j, "gitHead");
  s.baselineFingerprint = stringOpt(j, "baselineFingerprint");
  s.dirtyFiles = integerOr<int>(j, "dirtyFiles", 0);
  s.trackedFiles = integerOr<int>(j, "trackedFiles", 0);
  s.languages = stringList(memberOr(j, "languages"));
  s.packageManagers = stringList(memberOr(j, "packageManagers"));
  s.hasTests = boolOr(j, "hasTests", false);
  s.hasCi = boolOr(j, "hasCi", false);
  return s;
}

RepoSummary emptyRepoSummary() {
  return RepoSummary{};
}

namespace {

// The exclude-file upkeep for a folder already known to be in a work tree.
bool excludeFromWorkTree(const std::string& cwd) {
  const std::string gitPath = gitText(cwd, {"rev-parse", "--git-path", "info/exclude"});
  if (gitPath.empty()) return false;
  const std::string path = resolvePath(cwd, gitPath);
  const std::string current = readFile(path).value_or("");
  for (const auto& line : splitLines(current)) {
    const std::string t = trim(line);
    if (t == ".fernwhisk/" || t == ".fernwhisk") return true;
  }
  std::string addition;
  if (!current.empty() && current.back() != '\n') addition += "\n";
  addition += ".fernwhisk/";
  appendLine(path, addition);
  return true;
}

} // namespace

bool ensureFernwhiskGitExcluded(const std::string& cwd) {
  return gitText(cwd, {"rev-parse", "--is-inside-work-tree"}) == "true" && excludeFromWorkTree(cwd);
}

RepoSummary inspectRepo(const std::string& cwd) {
  RepoSummary s;
  s.cwd = cwd;
  s.isGitRepo = gitText(cwd, {"rev-parse", "--is-inside-work-tree"}) == "true";
  std::string dirty, tracked;
  if (s.isGitRepo) {
    // Our own files must never count as uncommitted or untracked.
    excludeFromWorkTree(cwd);
    dirty = gitText(cwd, {"status", "--porcelain"});
    tracked = gitText(cwd, {"ls-files"});
  }
  std::vector<std::string> files;
  for (const auto& line : nonEmptyLines(tracked))
    files.push_back(joinPath(cwd, line));
  if (files.empty()) files = walkFiles(cwd);

  for (const auto& file : files) {
    auto it = extLang().find(extensionOf(file));
    if (it == extLang().end()) continue;
    if (std::find(s.languages.begin(), s.languages.end(), it->second) == s.languages.end())
      s.languages.push_back(it->second);
    if (s.languages.size() >= 8) break;
  }

  if (s.isGitRepo) {
    const std::string head = gitText(cwd, {"rev-parse", "HEAD"});
    if (!head.empty()) s.gitHead = head;
    Json record = Json::object();
    record["gitHead"] = orNull(s.gitHead);
    record["dirty"] = dirty;
    record["diff"] = gitText(cwd, {"diff", "--binary", "HEAD"});
    record["untracked"] = gitText(cwd, {"ls-files", "--others", "--exclude-standard"});
    s.baselineFingerprint = sha256Hex(dumpLine(record));
  }

  for (const auto& [lockFile, manager] : kLockFiles)
    if (fileExists(joinPath(cwd, lockFile))) s.packageManagers.push_back(manager);
  s.dirtyFiles = static_cast<int>(nonEmptyLines(dirty).size());
  s.trackedFiles = static_cast<int>(files.size());
  static const Regex testPath(R"((^|\/)(test|tests|__tests__)(\/|$)|\.(test|spec)\.)", "i");
  s.hasTests = std::any_of(files.begin(), files.end(), [](const std::string& f) { return testPath.test(f); });
  s.hasCi = fileExists(joinPath(cwd, ".github/workflows")) || fileExists(joinPath(cwd, ".gitlab-ci.yml"));
  return s;
}

} // namespace tovo::routing
