/*
 * Checks the folder-browsing helpers: the starting roots, the listing of one folder, the
 * project-marker score, the bounded project search and the native folder picker. Each test builds
 * its tree in a TempDir. Tests that read the home folder or the environment run inside a
 * CleanEnvironment, so home, PATH and the display variables are under the test's control. Results
 * come back as Json, and namesOf turns one field of each entry into a vector so that both
 * membership and order can be compared in one assertion.
 */
#include "core/errors.hpp"
#include "core/files.hpp"
#include "server/folders.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tovo::server {
namespace {

using test::CleanEnvironment;
using test::TempDir;

// Collects e[key] from each element of a Json array, in array order; key defaults to "name", and
// the search test passes "path" instead. Each element must hold key as a string, because the value
// is pushed into a std::string vector.
std::vector<std::string> namesOf(const Json& list, const char* key = "name") {
  std::vector<std::string> names;
  for (const auto& e : list)
    names.push_back(e[key]);
  return names;
}

TEST(FolderRoots, StartFolderFirstThenExistingStandardFoldersAndHomeOnce) {
  CleanEnvironment env;
  const std::string home = env.home();
  ensureDir(home + "/Projects");
  ensureDir(home + "/Desktop");
  // With the start folder equal to home, Home is listed once rather than twice, followed by the
  // standard folders that exist; only Projects and Desktop are created here, so no other standard
  // name may appear.
  EXPECT_EQ(namesOf(folderRoots(home)), (std::vector<std::string>{"Home", "Projects", "Desktop"}));
  TempDir elsewhere;
  // From a start folder outside home the list has 4 entries: the start folder first, then Projects
  // and Desktop, then Home last.
  const Json roots = folderRoots(elsewhere.path());
  EXPECT_EQ(roots[0]["path"], elsewhere.path());
  EXPECT_EQ(roots.back()["name"], "Home");
  EXPECT_EQ(roots.size(), 4u);
}

TEST(FolderListing, ShowsRealSubfoldersBestProjectsFirst) {
  TempDir dir;
  dir.write("zeta/.git/HEAD", "");
  dir.write("zeta/package.json", "{}");
  dir.write("alpha/notes.txt", "");
  dir.write("Beta/README.md", "");
  // Dependency, system, build and hidden folders each get a file so they exist on disk, and the
  // expected listing below proves they are all left out.
  for (const char* hidden : {"node_modules/x", "Library/x", ".hidden/x", "build/x", "dist/x"})
    dir.write(hidden, "");
  dir.write("file.txt", "");
  // A symlink to a real subfolder must not be listed as a folder; ASSERT stops the test if the
  // link cannot be made.
  ASSERT_EQ(::symlink(dir.file("zeta").c_str(), dir.file("link-to-zeta").c_str()), 0);

  const Json listing = listFolders(dir.path());
  EXPECT_EQ(listing["path"], dir.path());
  EXPECT_EQ(listing["parent"], dirName(dir.path()));
  // zeta ranks first because its .git and package.json markers score 6. Beta, with a README.md,
  // ranks before alpha, which has only a plain file; file.txt and the link are absent.
  EXPECT_EQ(namesOf(listing["folders"]), (std::vector<std::string>{"zeta", "Beta", "alpha"}));
  EXPECT_EQ(listing["folders"][0]["projectScore"], 6);
  // The disk root has no parent, which is reported as JSON null rather than an empty string.
  EXPECT_EQ(listFolders("/")["parent"], nullptr);

  try {
    listFolders(dir.file("missing"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Folder not found: " + dir.file("missing"));
  }
  // Mode 0 makes the folder unreadable only for a non-root user; the mode is restored afterwards
  // so the tree is readable again.
  if (::geteuid() != 0) { // root reads any folder
    dir.write("locked/x/y", "");
    ::chmod(dir.file("locked").c_str(), 0);
    EXPECT_THROW(listFolders(dir.file("locked")), Error);
    ::chmod(dir.file("locked").c_str(), 0755);
  }
}

// An empty folder scores 0; writing all 13 markers at once pins the sum of their weights to 21.
// Entries such as src/x create the marker folder through a file inside it.
TEST(ProjectMarkers, AddUpToTheScore) {
  TempDir dir;
  EXPECT_EQ(projectMarkerScore(dir.path()), 0);
  for (const char* marker :
       {".git/HEAD", "package.json", "pyproject.toml", "requirements.txt", "Cargo.toml", "go.mod",
        "composer.json", "Gemfile", "README.md", "README", "src/x", "tests/x", "test/x"})
    dir.write(marker, "");
  EXPECT_EQ(projectMarkerScore(dir.path()), 21);
}

TEST(ProjectSearch, MatchesNamesBeforePathsAndKeepsItsBounds) {
  CleanEnvironment env;
  TempDir start;
  start.write("work/shop-api/package.json", "{}");
  start.write("work/shop-api/.git/HEAD", "");
  start.write("shop/inner/readme.txt", ""); // "shop" only in the path of "inner"
  start.write("misc/plain/x.txt", "");
  // This folder matches by name and holds a package.json, yet it is absent from the results, so
  // the search does not descend into node_modules.
  start.write("node_modules/shop-lib/package.json", "{}");
  const std::string home = env.home();
  // "_" is in no temporary folder's random name, so only this folder can match these queries.
  writeFileAtomic(home + "/z_proj/go.mod", "");

  // The query is trimmed and lowercased, so "  SHOP " becomes "shop" and is echoed back in that
  // form.
  const Json named = searchProjectFolders("  SHOP ", start.path());
  EXPECT_EQ(named["query"], "shop");
  const auto paths = namesOf(named["results"], "path");
  // Only three of the five folders match: misc/plain has no "shop", and node_modules/shop-lib is
  // skipped.
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], start.file("work/shop-api")); // name match with the higher score first
  EXPECT_EQ(paths[1], start.file("shop"));
  EXPECT_EQ(paths[2], start.file("shop/inner")); // path-only match last

  // Empty query: only likely projects; a short query does not walk the home folder.
  EXPECT_EQ(namesOf(searchProjectFolders("", start.path())["results"]),
            (std::vector<std::string>{"shop-api"}));
  // The two-character query finds nothing, while the six-character "z_proj" finds the folder in
  // home, so the home walk depends on the query's length.
  EXPECT_TRUE(searchProjectFolders("z_", start.path())["results"].empty());
  EXPECT_EQ(namesOf(searchProjectFolders("z_proj", start.path())["results"]),
            (std::vector<std::string>{"z_proj"}));

  // Bounds: visits and results.
  for (int i = 0; i < 30; ++i)
    start.write("many/d" + std::to_string(i) + "/x", "");
  // With 30 extra folders to walk, visits stop at 12 as reported in "visited"; in the next call a
  // third argument of 4 caps the results at 4.
  const Json capped = searchProjectFolders("d", start.path(), 50, 5, 12);
  EXPECT_EQ(capped["visited"], 12);
  EXPECT_EQ(searchProjectFolders("d", start.path(), 4)["results"].size(), 4u);
}

// A desktop dialog stand-in: prints FAKE_PICK and exits with FAKE_PICK_STATUS.
std::string fakeDialog(const TempDir& dir, const std::string& name) {
  // Besides the existing behaviour, the script writes its own arguments to $FAKE_PICK_ARGS so the
  // test can check which flags the picker passed.
  const std::string path =
      dir.write("bin/" + name, "#!/bin/sh\necho \"$@\" > \"$FAKE_PICK_ARGS\"\n"
                               "printf '%s\\n' \"$FAKE_PICK\"\nexit ${FAKE_PICK_STATUS:-0}\n");
  ::chmod(path.c_str(), 0755);
  // Returns the bin folder, not the script, so that it can be placed first on PATH.
  return dir.file("bin");
}

TEST(NativePicker, UsesTheDesktopDialogAndReadsCancelAsNone) {
  CleanEnvironment env;
  TempDir tools;
  TempDir chosen;
  // Both display variables are removed, so the first call sees no display even though a dialog
  // program is on PATH.
  env.env().unset("WAYLAND_DISPLAY");
  env.env().unset("DISPLAY");
  env.env().set("PATH", fakeDialog(tools, "zenity") + ":/usr/bin:/bin");
  // No display: there is no dialog to show.
  EXPECT_EQ(pickFolderNative(chosen.path()), (Json{{"path", nullptr}, {"method", "unavailable"}}));

  env.env().set("DISPLAY", ":0");
  env.env().set("FAKE_PICK_ARGS", tools.file("args"));
  // The fake prints the folder with a trailing slash, and the expected path has none, so the
  // picker strips it before reporting.
  env.env().set("FAKE_PICK", chosen.path() + "/");
  EXPECT_EQ(pickFolderNative(chosen.path()), (Json{{"path", chosen.path()}, {"method", "native"}}));
  // The recorded arguments must include --directory, so the dialog was asked for a folder rather
  // than a file.
  EXPECT_NE(readFile(tools.file("args"))->find("--directory"), std::string::npos);

  // A nonzero exit status is read as a cancel and gives std::nullopt rather than an error.
  env.env().set("FAKE_PICK_STATUS", "1");
  EXPECT_EQ(pickFolderNative(chosen.path()), std::nullopt);

  env.env().set("FAKE_PICK_STATUS", "0");
  // A path that was never created is rejected with an Error naming that path.
  env.env().set("FAKE_PICK", chosen.file("not-a-folder"));
  try {
    pickFolderNative(chosen.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Native folder picker returned a non-directory path: " + chosen.file("not-a-folder"));
  }

  // Neither dialog installed.
  env.env().set("PATH", tools.file("empty"));
  // PATH now names a folder that does not exist, so no dialog is found; this still yields a Json
  // with method "unavailable" rather than std::nullopt.
  EXPECT_EQ((*pickFolderNative(chosen.path()))["method"], "unavailable");
}

} // namespace
} // namespace tovo::server
