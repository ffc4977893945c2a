#include "routing/repo.hpp"

#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "routing/git.hpp"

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
    for (const auto& name : listDirectoryNames(dir)) {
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

// Appends ".fernwhisk/" to the exclude file unless a line already names it.
void keepFernwhiskExcluded(const std::string& path) {
  const std::string current = readFile(path).value_or("");
  for (const auto& line : splitLines(current)) {
    const std::string t = trim(line);
    if (t == ".fernwhisk/" || t == ".fernwhisk") return;
  }
  std::string addition;
  if (!current.empty() && current.back() != '\n') addition += "\n";
  addition += ".fernwhisk/";
  appendLine(path, addition);
}

// True for a `git status --porcelain` line about an untracked Tovo folder or a file in one: what
// the exclude line ".fernwhisk/" would hide.
bool untrackedTovoLine(std::string_view line) {
  if (!startsWith(line, "?? ")) return false;
  std::string_view path = line.substr(3);
  if (startsWith(path, "\"")) path.remove_prefix(1);
  return startsWith(path, ".fernwhisk/") || path.find("/.fernwhisk/") != std::string_view::npos;
}

std::string withoutUntrackedTovoLines(const std::string& porcelain) {
  std::string kept;
  for (const auto& line : splitLines(porcelain)) {
    if (untrackedTovoLine(line)) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  return trim(kept);
}

bool isAsciiMark(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && u != ' ' && !(u >= 0x09 && u <= 0x0D);
}

// A text's JSON string form without its quotes, escaped exactly as dumpLine escapes it.
std::string escapedBody(const std::string& text) {
  const std::string quoted = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

// SHA-256 of the compact record {"gitHead", "dirty", "diff", "untracked"} (the git texts
// trimmed) without holding the diff, which can be hundreds of megabytes. The diff is trimmed and
// escaped piece by piece, each piece ending just after an ASCII character that is not white
// space: there trimming cannot reach and the UTF-8 repair of the escaping starts afresh, so the
// digest is the one of the whole record.
class FingerprintHasher {
public:
  // Diff output waiting for the part of the record before it is held up to this size; then git
  // is left to wait on its pipe.
  static constexpr size_t HOLD_LIMIT = 16 * 1024 * 1024;

  void begin(const std::optional<std::string>& head, const std::string& dirty) {
    m_sha.update("{\"gitHead\":" + dumpLine(orNull(head)) + ",\"dirty\":\"" + escapedBody(dirty) +
                 "\",\"diff\":\"");
    m_beforeDiff = m_sha;
    m_begun = true;
    flush();
  }
  void diffChunk(std::string_view chunk) {
    m_pending.append(chunk);
    if (m_begun) flush();
  }
  bool wantsMore() const { return m_begun || m_pending.size() < HOLD_LIMIT; }
  // A failed diff counts as the empty text, whatever it printed first.
  std::string finish(bool diffOk, const std::string& untracked) {
    if (!diffOk) {
      m_sha = m_beforeDiff;
    } else {
      m_sha.update(escapedBody(m_started ? trimEnd(m_pending) : trim(m_pending)));
    }
    m_pending.clear();
    m_sha.update("\",\"untracked\":\"" + escapedBody(untracked) + "\"}");
    return m_sha.hexDigest();
  }

private:
  void flush() {
    size_t cut = m_pending.size();
    while (cut > 0 && !isAsciiMark(m_pending[cut - 1]))
      --cut;
    if (cut == 0) return;
    std::string piece = m_pending.substr(0, cut);
    m_pending.erase(0, cut);
    if (!m_started) {
      piece = trimStart(piece);
      m_started = true;
    }
    m_sha.update(escapedBody(piece));
  }

  Sha256 m_sha;
  Sha256 m_beforeDiff;
  std::string m_pending;
  bool m_begun = false;
  bool m_started = false;
};

} // namespace

bool ensureFernwhiskGitExcluded(const std::string& cwd) {
  if (gitText(cwd, {"rev-parse", "--is-inside-work-tree"}) != "true") return false;
  const std::string gitPath = gitText(cwd, {"rev-parse", "--git-path", "info/exclude"});
  if (gitPath.empty()) return false;
  keepFernwhiskExcluded(resolvePath(cwd, gitPath));
  return true;
}

RepoSummary inspectRepo(const std::string& cwd, Inspection how) {
  const bool readOnly = how == Inspection::ReadOnly;
  RepoSummary s;
  s.cwd = cwd;
  // One call tells both whether this is a work tree and where its exclude file is.
  const std::vector<std::string> probe =
      splitLines(gitText(cwd, {"rev-parse", "--is-inside-work-tree", "--git-path", "info/exclude"}));
  s.isGitRepo = !probe.empty() && trim(probe[0]) == "true";
  std::string dirty, tracked;
  if (s.isGitRepo) {
    // Our own files must never count as uncommitted or untracked.
    if (!readOnly && probe.size() > 1 && !trim(probe[1]).empty())
      keepFernwhiskExcluded(resolvePath(cwd, trim(probe[1])));

    // The queries do not depend on each other: they run at the same time.
    FingerprintHasher hasher;
    std::vector<GitQuery> queries(5);
    GitQuery& head = queries[0];
    GitQuery& status = queries[1];
    GitQuery& files = queries[2];
    GitQuery& untracked = queries[3];
    GitQuery& diff = queries[4];
    head.args = {"rev-parse", "HEAD"};
    status.args = {"status", "--porcelain"};
    files.args = {"ls-files"};
    untracked.args = {"ls-files", "--others", "--exclude-standard"};
    diff.args = {"diff", "--binary", "HEAD"};
    if (readOnly) {
      // Git would otherwise write its refreshed index back, and our folder is hidden here instead
      // of in the exclude file.
      for (GitQuery& query : queries)
        query.args.insert(query.args.begin(), "--no-optional-locks");
      untracked.args.push_back("--exclude=.fernwhisk/");
    }
    int before = 0;
    const auto beforeDiffKnown = [&] {
      if (++before < 2) return;
      if (readOnly) status.out = withoutUntrackedTovoLines(status.out);
      if (!head.out.empty()) s.gitHead = head.out;
      hasher.begin(s.gitHead, status.out);
    };
    head.onDone = beforeDiffKnown;
    status.onDone = beforeDiffKnown;
    diff.onChunk = [&](std::string_view chunk) { hasher.diffChunk(chunk); };
    diff.ready = [&] { return hasher.wantsMore(); };
    runGitBatch(cwd, queries);
    dirty = std::move(status.out);
    tracked = std::move(files.out);
    s.baselineFingerprint = hasher.finish(diff.ok, untracked.out);
  }
  std::vector<std::string> fileList;
  for (const auto& line : nonEmptyLines(tracked))
    fileList.push_back(joinPath(cwd, line));
  if (fileList.empty()) fileList = walkFiles(cwd);

  for (const auto& file : fileList) {
    auto it = extLang().find(extensionOf(file));
    if (it == extLang().end()) continue;
    if (std::find(s.languages.begin(), s.languages.end(), it->second) == s.languages.end())
      s.languages.push_back(it->second);
    if (s.languages.size() >= 8) break;
  }

  for (const auto& [lockFile, manager] : kLockFiles)
    if (fileExists(joinPath(cwd, lockFile))) s.packageManagers.push_back(manager);
  s.dirtyFiles = static_cast<int>(nonEmptyLines(dirty).size());
  s.trackedFiles = static_cast<int>(fileList.size());
  static const Regex testPath(R"((^|\/)(test|tests|__tests__)(\/|$)|\.(test|spec)\.)", "i");
  s.hasTests =
      std::any_of(fileList.begin(), fileList.end(), [](const std::string& f) { return testPath.test(f); });
  s.hasCi = fileExists(joinPath(cwd, ".github/workflows")) || fileExists(joinPath(cwd, ".gitlab-ci.yml"));
  return s;
}

} // namespace tovo::routing
