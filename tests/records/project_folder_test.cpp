#include "records/project_folder.hpp"

#include "config/paths.hpp"
#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "records/execution_lock.hpp"
#include "records/ledger.hpp"
#include "records/run_state.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

namespace tovo::records {
namespace {

using test::errorOf;
using test::TempDir;

RunState stateOf(const std::string& id) {
  return RunState::fromJson({{"runId", id}, {"status", "running"}});
}

// What happened to the project folder after the run pinned it.
enum class Loss { Deleted, Replaced, MovedAway };

void lose(const std::string& project, Loss loss) {
  if (loss == Loss::Deleted) {
    removeTree(project);
  } else {
    ASSERT_EQ(std::rename(project.c_str(), (project + ".moved").c_str()), 0);
    if (loss == Loss::Replaced) ensureDir(project);
  }
}

// Every record write of a run whose folder is gone or replaced fails, and none brings the folder
// back or writes into the folder found in its place.
TEST(ProjectFolderTest, RecordWritesRefuseAFolderThatIsGoneOrReplaced) {
  for (const Loss loss : {Loss::Deleted, Loss::Replaced, Loss::MovedAway}) {
    SCOPED_TRACE(static_cast<int>(loss));
    TempDir dir;
    const std::string project = dir.file("project");
    ensureDir(project);
    const ProjectFolder folder = ProjectFolder::pin(project);
    const Ledger ledger(config::ledgerPath(project), "run-1", folder);
    ledger.add({{"kind", "run_start"}});
    saveRunState(folder, stateOf("run-1"));
    folder.require();

    lose(project, loss);
    const std::string missing = "Project folder not found: " + project;
    EXPECT_EQ(errorOf([&] { folder.require(); }), missing);
    EXPECT_EQ(errorOf([&] { ledger.add({{"kind", "run"}}); }), missing);
    EXPECT_EQ(errorOf([&] { saveRunState(folder, stateOf("run-1")); }), missing);
    if (loss == Loss::Replaced) {
      EXPECT_TRUE(listDirectoryNames(project).empty());
    } else {
      EXPECT_FALSE(fileExists(project));
    }
    // The moved folder kept what the run wrote before, unchanged.
    if (loss != Loss::Deleted) {
      EXPECT_EQ(readLedgerFile(config::ledgerPath(project + ".moved")).size(), 1u);
    }
  }
}

// Writers that are not bound to a pinned folder still never create a missing project folder.
TEST(ProjectFolderTest, SavesAndLocksInAMissingFolderCreateNothing) {
  TempDir dir;
  const std::string missing = dir.file("mistyped");
  const std::string message = "Project folder not found: " + missing;
  EXPECT_EQ(errorOf([&] { ProjectFolder::pin(missing); }), message);
  EXPECT_EQ(errorOf([&] { saveRunState(missing, stateOf("run-1")); }), message);
  EXPECT_EQ(errorOf([&] { acquireRunExecutionLock(missing, "run-1"); }), message);
  EXPECT_FALSE(fileExists(missing));

  // A file where the folder should be is no project folder either.
  writeFileAtomic(missing, "not a folder");
  EXPECT_EQ(errorOf([&] { ProjectFolder::pin(missing); }), message);

  // Inside an existing folder the data folders are made as needed.
  const std::string project = dir.file("project");
  ensureDir(project);
  saveRunState(project, stateOf("run-1"));
  EXPECT_TRUE(isDirectory(config::runsDir(project)));
  const std::string lock = acquireRunExecutionLock(project, "run-1");
  EXPECT_TRUE(fileExists(lock));
  releaseRunExecutionLock(lock);
}

} // namespace
} // namespace tovo::records
