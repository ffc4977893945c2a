/*
 * Browses and searches local folders for a folder picker that favours projects. projectMarkerScore
 * rates a folder by the marker files directly inside it. listFolders orders a folder's subfolders
 * by that score and then by readable name. folderRoots proposes the starting places, and
 * searchProjectFolders walks a bounded depth-first search below them. Every listing goes through
 * subfolderNames, which skips empty names, dot-names and the names in SKIPPED_NAMES. The lstat
 * fallback there means a link to a folder is never counted as one when the reader cannot tell the
 * entry's kind.
 */
#include "server/folders.hpp"

#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <sys/stat.h>

namespace tovo::server {

namespace {

// These names are never offered and never descended into, along with any name that starts with a
// dot.
const std::set<std::string> SKIPPED_NAMES = {".git",  ".fernwhisk", "node_modules", "dist",     "build",
                                             ".next", ".astro",     ".wrangler",    "coverage", ".venv",
                                             "venv",  "Library",    ".Trash"};

bool skippedName(const std::string& name) {
  return name.empty() || name[0] == '.' || SKIPPED_NAMES.count(name) > 0;
}

// The subfolders of a folder (real directories, not links to them); nullopt when unreadable.
std::optional<std::vector<std::string>> subfolderNames(const std::string& folder) {
  DirReader dir(folder);
  if (!dir.isOpen()) return std::nullopt;
  std::vector<std::string> names;
  while (auto entry = dir.next()) {
    const std::string& name = entry->name;
    if (skippedName(name)) continue;
    bool isDir = entry->kind == EntryKind::Directory;
    // lstat does not follow links, so when the reader reports an unknown kind, a link that points
    // at a directory is not counted as one.
    if (entry->kind == EntryKind::Unknown) {
      struct stat st {};
      isDir = ::lstat(joinPath(folder, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) names.push_back(name);
  }
  return names;
}

// Alphabetical the way people read it: case folded first, then the exact text.
bool readableLess(const std::string& a, const std::string& b) {
  const std::string la = toLower(a), lb = toLower(b);
  if (la != lb) return la < lb;
  // Folded names compare first, so "apple" sorts before "Banana". Equal folds fall back to a
  // reversed byte comparison: "apple" > "Apple" because 'a' is 97 and 'A' is 65, so "apple" comes
  // first.
  return a > b; // lower case before upper case, as in a locale-aware comparison
}

std::string rootName(const std::string& path, const std::string& home) {
  if (path == home) return "Home";
  const std::string base = baseName(path);
  // A path with no base name, such as "/", is shown whole.
  return base.empty() ? path : base;
}

Json folderEntry(const std::string& name, const std::string& path) {
  Json entry = Json::object();
  entry["name"] = name;
  entry["path"] = path;
  entry["projectScore"] = projectMarkerScore(path);
  return entry;
}

} // namespace

Json folderRoots(const std::string& startDir) {
  // The home folder is resolved against the current directory, so the comparisons with `path`
  // below work on resolved paths.
  const std::string home = resolvePath(currentDir(), homeDir());
  std::vector<std::string> candidates = {resolvePath(currentDir(), startDir)};
  for (const char* name : {"Downloads", "Developer", "Projects", "Documents", "Desktop"})
    candidates.push_back(joinPath(home, name));
  candidates.push_back(home);
  Json roots = Json::array();
  std::set<std::string> kept;
  for (const auto& path : candidates) {
    // Paths that are not directories are dropped, and a repeated path keeps its first slot. If
    // startDir is the home folder, it takes the first place under the name "Home", and the later
    // home entry is skipped.
    if (!isDirectory(path) || !kept.insert(path).second) continue;
    roots.push_back({{"path", path}, {"name", rootName(path, home)}});
  }
  return roots;
}

int projectMarkerScore(const std::string& folder) {
  auto has = [&](const char* name) { return fileExists(joinPath(folder, name)); };
  // For example, .git, package.json, README.md and src give 4 + 2 + 1 + 1 = 8. The maximum is 4 +
  // 7 × 2 + 3 = 21.
  int score = has(".git") ? 4 : 0;
  for (const char* manifest : {"package.json", "pyproject.toml", "requirements.txt", "Cargo.toml", "go.mod",
                               "composer.json", "Gemfile"})
    if (has(manifest)) score += 2;
  if (has("README.md") || has("README")) score += 1;
  if (has("src")) score += 1;
  if (has("tests") || has("test")) score += 1;
  return score;
}

Json listFolders(const std::string& folder) {
  const std::string path = resolvePath(currentDir(), folder);
  // Existence is checked before reading, so a missing folder and an unreadable one fail with
  // different messages.
  if (!isDirectory(path)) throw Error("Folder not found: " + path);
  const auto names = subfolderNames(path);
  if (!names) throw Error("Cannot read folder: " + path);
  std::vector<Json> entries;
  for (const auto& name : *names)
    entries.push_back(folderEntry(name, joinPath(path, name)));
  // Higher project scores come first; ties are ordered by readableLess on the names.
  std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    if (a["projectScore"] != b["projectScore"]) return a["projectScore"] > b["projectScore"];
    return readableLess(a["name"].get<std::string>(), b["name"].get<std::string>());
  });
  Json listing = Json::object();
  listing["path"] = path;
  const std::string parent = dirName(path);
  // When dirName returns the path itself, as it does at the top of the tree, there is no parent
  // and null is sent.
  listing["parent"] = parent == path ? Json(nullptr) : Json(parent);
  listing["projectScore"] = projectMarkerScore(path);
  listing["folders"] = entries;
  return listing;
}

Json searchProjectFolders(const std::string& rawQuery, const std::string& startDir, int limit, int depthLimit,
                          int visitLimit) {
  const std::string query = toLower(trim(rawQuery));
  const std::string home = resolvePath(currentDir(), homeDir());
  std::vector<Json> found;
  std::set<std::string> visited;
  int visits = 0;
  for (const auto& root : folderRoots(startDir)) {
    // The home root is searched only for queries of at least three characters (counted by
    // charCount), including never for an empty query; the other roots are searched regardless.
    if (root["path"] == home && charCount(query) < 3) continue;
    std::vector<std::pair<std::string, int>> stack = {{root["path"].get<std::string>(), 0}};
    // The walk stops at `limit` results or `visitLimit` visits, whichever comes first. Both
    // counters are shared across all roots.
    while (!stack.empty() && static_cast<int>(found.size()) < limit && visits < visitLimit) {
      auto [path, depth] = stack.back();
      stack.pop_back();
      // `visited` is shared across roots, so a folder reachable from two roots is visited once, at
      // the depth of the first root that reaches it.
      if (!visited.insert(path).second) continue;
      ++visits;
      // Depth 0 is the root itself, which is never a result.
      if (depth > 0) {
        const std::string name = baseName(path);
        // An empty query matches folders scoring at least 2 (.git or a manifest). Any other query
        // matches when the lower-cased name or full path contains it. Because of the path test,
        // every folder below a matching folder also matches.
        const bool match = query.empty() ? projectMarkerScore(path) >= 2
                                         : contains(toLower(name), query) || contains(toLower(path), query);
        if (match) found.push_back(folderEntry(name, path));
      }
      // Folders at depthLimit are still tested, but their subfolders are not pushed.
      if (depth >= depthLimit) continue;
      if (const auto names = subfolderNames(path))
        for (const auto& name : *names)
          stack.emplace_back(joinPath(path, name), depth + 1);
    }
    if (static_cast<int>(found.size()) >= limit || visits >= visitLimit) break;
  }
  std::set<std::string> seen;
  std::vector<Json> results;
  for (auto& entry : found)
    if (seen.insert(entry["path"].get<std::string>()).second) results.push_back(std::move(entry));
  auto nameHit = [&](const Json& e) {
    return !query.empty() && contains(toLower(e["name"].get<std::string>()), query);
  };
  // Folders whose name contains the query rank above those that matched only by path, then by
  // higher score, then by readableLess on the path. The stable sort keeps walk order for exact
  // ties.
  std::stable_sort(results.begin(), results.end(), [&](const Json& a, const Json& b) {
    if (nameHit(a) != nameHit(b)) return nameHit(a);
    if (a["projectScore"] != b["projectScore"]) return a["projectScore"] > b["projectScore"];
    return readableLess(a["path"].get<std::string>(), b["path"].get<std::string>());
  });
  if (static_cast<int>(results.size()) > limit) results.resize(static_cast<size_t>(limit));
  Json out = Json::object();
  out["query"] = query;
  // `visited` reports how many folders were visited, not how many results were found.
  out["visited"] = visits;
  out["results"] = results;
  return out;
}

} // namespace tovo::server
