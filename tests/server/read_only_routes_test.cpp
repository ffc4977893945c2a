// A GET changes nothing on disk: any page can make the browser send one (an <img> needs no
// permission), so whatever a route writes happens only on the POST that needs it.

#include "core/text.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

namespace tovo::test {
namespace {

namespace fs = std::filesystem;

// Every entry below a folder with its kind, size, modification time and content.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> entries;
  const auto describe = [](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::string("gone");
    std::string d = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) d += " " + readFile(p.string()).value_or("?");
    return d;
  };
  entries[root] = describe(root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    entries[it->path().string()] = describe(it->path());
  return entries;
}

std::vector<std::string> differences(const std::map<std::string, std::string>& before,
                                     const std::map<std::string, std::string>& after) {
  std::vector<std::string> changed;
  for (const auto& [path, d] : before) {
    const auto it = after.find(path);
    if (it == after.end())
      changed.push_back("removed " + path);
    else if (it->second != d)
      changed.push_back("changed " + path);
  }
  for (const auto& [path, d] : after)
    if (!before.count(path)) changed.push_back("added " + path);
  return changed;
}

class ReadOnlyRoutes : public UiServerTest {};

TEST_F(ReadOnlyRoutes, NoGetChangesTheNamedFolderOrTheUserFolder) {
  // A Git work tree with a change, an untracked file and Tovo's folder, which the exclude file does
  // not name yet: inspecting it used to append to the exclude file and let Git refresh its index.
  initGitRepo(project.path());
  project.write("src/app.js", "console.log(1)\n");
  project.write("tests/app.test.js", "test()\n");
  commitAll(project.path());
  project.write("src/app.js", "console.log(2)\n");
  project.write("notes.txt", "untracked\n");
  writeState("job-paused", "paused", "2026-01-02T00:00:00.000Z");
  writeState("job-done", "complete", "2026-01-01T00:00:00.000Z",
             Json{{"receipt", {{"payload", {{"runId", "job-done"}, {"provider", "codex"}}}}}});
  // The index is older than the files' times, as after any edit: Git would rewrite it.
  const std::string index = project.file(".git/index");
  ::utimensat(AT_FDCWD, index.c_str(), std::array<timespec, 2>{{{1, 0}, {1, 0}}}.data(), 0);
  ASSERT_EQ(readFile(project.file(".git/info/exclude")).value_or("").find(".fernwhisk"), std::string::npos);

  const std::string cwd = "cwd=" + project.path();
  const Json resumable = get("/api/project/resumable?" + cwd).json();
  ASSERT_TRUE(resumable["run"].is_object()) << resumable.dump();
  const std::string run = "/api/run/" + resumable["run"]["uiRunId"].get<std::string>();

  const auto beforeProject = snapshot(project.path());
  const auto beforeHome = snapshot(env.home());
  struct Case {
    std::string target;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/status", 200},
      {"/api/status?" + cwd, 200},
      {"/api/usage?provider=codex", 200},
      {"/api/beta-diagnostics", 200},
      {"/api/beta-diagnostics/preview?" + cwd, 200},
      {"/api/folders/roots", 200},
      {"/api/folders/list?path=" + project.path(), 200},
      {"/api/folders/search?q=src", 200},
      {"/api/history?" + cwd, 200},
      {"/api/models", 200},
      {"/api/settings", 200},
      {"/api/project/resumable?" + cwd, 200},
      {run, 200},
      {run + "/status", 200},
      {run + "/capacity", 200},
      {run + "/allowance", 200},
      {"/", 200},
      {"/app.js", 200},
      {"/api/nothing", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(differences(beforeProject, snapshot(project.path())), std::vector<std::string>{});
    EXPECT_EQ(differences(beforeHome, snapshot(env.home())), std::vector<std::string>{});
  }
  {
    EventStream events(port(), run + "/events");
    EXPECT_NE(events.head().find(" 200 "), std::string::npos);
    EXPECT_TRUE(events.next(5000).has_value());
  }
  EXPECT_EQ(differences(beforeProject, snapshot(project.path())), std::vector<std::string>{});
  EXPECT_EQ(differences(beforeHome, snapshot(env.home())), std::vector<std::string>{});

  // The POST that prepares the folder is where Tovo's folder is kept out of Git.
  ASSERT_EQ(post("/api/project/prepare", Json{{"cwd", project.path()}}).status, 200);
  EXPECT_NE(readFile(project.file(".git/info/exclude")).value_or("").find(".fernwhisk/"), std::string::npos);
}

TEST_F(ReadOnlyRoutes, StatusCountsTheFolderAsIfTovosOwnFilesWereExcluded) {
  // The answer is the one the folder gives once the exclude file names Tovo's folder.
  initGitRepo(project.path());
  project.write("src/app.js", "console.log(1)\n");
  commitAll(project.path());
  writeState("job-paused", "paused", "2026-01-02T00:00:00.000Z");
  const Json before = get("/api/status?cwd=" + project.path()).json()["repo"];
  appendLine(project.file(".git/info/exclude"), ".fernwhisk/");
  const Json after = get("/api/status?cwd=" + project.path()).json()["repo"];
  EXPECT_EQ(before, after);
  EXPECT_EQ(before["dirtyFiles"], 0) << before.dump();
}

} // namespace
} // namespace tovo::test
