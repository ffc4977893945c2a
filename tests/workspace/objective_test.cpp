/*
 * Tests objective classification, slug building and text normalisation, and the preparation of
 * workspace folders. Each preparation test runs inside a GitSandbox, so the home folder and the
 * global Git configuration belong to the test. FixedClock pins the clock, so time-stamped folder
 * names can be compared exactly. The tests check the returned context and the objective.json it
 * writes. They also check that nothing appears where it must not, such as under the home folder or
 * inside a previewed repository.
 */
#include "workspace/objective.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "support/test_support.hpp"
#include "workspace/git_sandbox.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using namespace tovo::workspace;
using tovo::test::expectError;
using tovo::test::GitSandbox;
using tovo::test::TempDir;

namespace {

// 2026-10-09T09:30:58.123Z
constexpr std::int64_t FIXED_MS = 1791538258123;

// Installs a clock returning FIXED_MS and restores the real clock on destruction. Tests declare it
// after the GitSandbox, so the clock is reset before the sandbox is torn down.
struct FixedClock {
  FixedClock() {
    setClockForTesting([] { return FIXED_MS; });
  }
  ~FixedClock() { resetClockForTesting(); }
};

// Reads back the objective.json that preparation wrote. The dereference expects the file to exist.
Json objectiveFile(const ObjectiveContext& ctx) {
  return parseJsonOrThrow(*readFile(ctx.objectivePath));
}

} // namespace

// Each row fixes the expected kind, label and list of external services. The workspace strategy is
// not listed because it follows from the kind: "greenfield" for software and "managed-scratch"
// otherwise. The "apps" and "app" rows fix that the plural and singular forms classify
// differently.
TEST(ClassifyObjective, KindsLabelsAndServices) {
  struct Case {
    std::string text;
    std::string kind;
    std::string label;
    std::vector<std::string> services;
  };
  const std::vector<Case> cases = {
      {"Prove that the sum of two even numbers is even", "reasoning", "Reasoning workspace", {}},
      {"Build a landing page and deploy it to Vercel", "software", "Greenfield project", {"Vercel"}},
      {"Publish the results", "general", "General workspace", {"deployment provider"}},
      {"x = 5", "reasoning", "Reasoning workspace", {}},
      {"Compute 2^10 by hand", "reasoning", "Reasoning workspace", {}},
      {"Evaluate \xE2\x88\xAB sin(x) dx", "reasoning", "Reasoning workspace", {}},
      {"Compare the best apps for note taking", "general", "General workspace", {}},
      {"Compare the best app for note taking", "software", "Greenfield project", {}},
      {"Ship the Next.js site", "software", "Greenfield project", {}},
      {"Push it to GH, then RENDER and Cloudflare",
       "software",
       "Greenfield project",
       {"GitHub", "Render", "Cloudflare"}},
      {"Summarise the literature on cancer therapy", "research", "Research workspace", {}},
      {"Analyse the sales CSV for seasonality", "analysis", "Analysis workspace", {}},
      {"Write a haiku about the preproduction meeting",
       "general",
       "General workspace",
       {"deployment provider"}},
      {"Write a haiku about autumn", "general", "General workspace", {}},
      {"Redeploy nothing", "general", "General workspace", {}},
      {"", "general", "General workspace", {}},
  };
  for (const auto& c : cases) {
    // Attaches the objective text to any failure inside the loop, so the failing row is named.
    SCOPED_TRACE(c.text);
    const ObjectiveClassification got = classifyObjective(c.text);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.label, c.label);
    EXPECT_EQ(got.workspaceStrategy, c.kind == "software" ? "greenfield" : "managed-scratch");
    EXPECT_EQ(got.externalActions, c.services);
  }
  // Comparing the whole dump fixes both the key order and the values.
  const Json j = classifyObjective("Deploy to Railway").toJson();
  EXPECT_EQ(j.dump(), R"({"kind":"software","workspaceStrategy":"greenfield","label":"Greenfield project",)"
                      R"("externalActions":["Railway"]})");
}

// The expected slugs imply limits of seven words and 58 characters. The eighth word is dropped. A
// 57-letter word plus " b" stays alone, since adding "-b" would make 59 characters. Seventy
// letters are cut to 58. Text made only of stop words or punctuation falls back to "objective".
TEST(ObjectiveSlug, WordsStopWordsAndLimits) {
  const std::string longWord(57, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Build a landing page and deploy it to Vercel", "build-landing-page-deploy-vercel"},
      {"Prove that the sum of two even numbers is even", "prove-sum-two-even-numbers-is-even"},
      {"The and of... to me, please!", "objective"},
      {"", "objective"},
      {"--- ---", "objective"},
      {"one two three four five six seven eight", "one-two-three-four-five-six-seven"},
      {"Fix -- the   API's bug", "fix-api-s-bug"},
      {"-leading and trailing-", "leading-trailing"},
      {"Café déjà vu", "caf-d-j-vu"},
      {longWord + " b", longWord},
      {std::string(70, 'z'), std::string(58, 'z')},
  };
  for (const auto& [text, slug] : cases)
    EXPECT_EQ(objectiveSlug(text), slug) << text;
}

TEST(ObjectiveText, WhiteSpaceCollapsedAndCut) {
  // Tabs, runs of line breaks, and the multi-byte separators all collapse to single spaces, and
  // the ends are trimmed.
  EXPECT_EQ(normalizeObjectiveText("  Fix\tthe\r\n\nbug\xE2\x80\xA8now\xC2\xA0please  "),
            "Fix the bug now please");
  // 3990 letters, a space and twelve two-byte sequences make 4003 characters. The cut to 4000
  // keeps nine of the sequences. The UTF-8 check shows that the cut falls between characters, not
  // inside one.
  const std::string longText =
      std::string(3990, 'x') + " " +
      "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";
  const std::string stored = normalizeObjectiveText(longText);
  EXPECT_EQ(charCount(stored), 4000u);
  EXPECT_TRUE(isValidUtf8(stored));
}

TEST(ObjectiveContext, ReasoningObjectiveGetsTimeStampedScratchWorkspace) {
  GitSandbox sandbox;
  FixedClock clock;
  const std::string task = "Prove that the sum\nof two even numbers is even";
  // The folder name is the fixed time stamp with ":" and "." replaced by "-", followed by the
  // slug. The newline in the task is stored as a space.
  const ObjectiveContext ctx = prepareObjectiveContext(task); // default home: $HOME

  const std::string name = "2026-10-09T09-30-58-123Z-prove-sum-two-even-numbers-is-even";
  EXPECT_EQ(ctx.cwd, sandbox.home() + "/.tovo/objectives/" + name);
  EXPECT_EQ(ctx.displayName, name);
  EXPECT_EQ(ctx.label, "Reasoning workspace");
  EXPECT_EQ(ctx.workspaceKind, "managed-scratch");
  EXPECT_TRUE(ctx.managed);
  EXPECT_TRUE(ctx.created);
  EXPECT_EQ(ctx.prepared.action, "prepared");
  EXPECT_FALSE(ctx.prepared.baselineCreated);
  EXPECT_TRUE(isDirectory(ctx.cwd + "/.git"));
  EXPECT_EQ(ctx.objectivePath, ctx.cwd + "/.fernwhisk/objective.json");

  const Json meta = objectiveFile(ctx);
  EXPECT_EQ(meta.dump(),
            R"({"schemaVersion":1,"createdAt":"2026-10-09T09:30:58.123Z",)"
            R"("objective":"Prove that the sum of two even numbers is even","objectiveKind":"reasoning",)"
            R"("workspaceKind":"managed-scratch","managedByTovo":true,"externalActions":[]})");
  // The bytes on disk must equal dumpFile of the parsed value, which also fixes the file's
  // formatting.
  EXPECT_EQ(*readFile(ctx.objectivePath), dumpFile(meta));

  const Json j = ctx.toJson();
  // Collecting keys in iteration order checks the order in which toJson emits them, with the
  // classification fields first.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items())
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "workspaceStrategy", "label", "externalActions", "cwd",
                                            "workspaceKind", "managed", "created", "prepared",
                                            "objectivePath", "displayName"}));
}

// With an explicit home, software objectives go to "Tovo Projects" and the others to
// ".tovo/objectives" below it. A name that is already taken gets "-2", and nothing appears in the
// sandbox home.
TEST(ObjectiveContext, NamesTakenAlreadyGetANumberSuffix) {
  GitSandbox sandbox;
  FixedClock clock;
  TempDir home;
  ObjectiveOptions options;
  options.home = home.path();

  const std::string task = "Build a landing page and deploy it to Vercel";
  const ObjectiveContext first = prepareObjectiveContext(task, options);
  const ObjectiveContext second = prepareObjectiveContext(task, options);
  EXPECT_EQ(first.cwd, home.path() + "/Tovo Projects/build-landing-page-deploy-vercel");
  EXPECT_EQ(second.cwd, home.path() + "/Tovo Projects/build-landing-page-deploy-vercel-2");
  EXPECT_EQ(first.label, "Greenfield project");
  EXPECT_EQ(first.workspaceKind, "greenfield");
  EXPECT_EQ(first.classification.externalActions, (std::vector<std::string>{"Vercel"}));
  EXPECT_EQ(objectiveFile(second)["externalActions"], Json::array({"Vercel"}));

  // Stop words only: "objective", and "objective-2" while the first folder still exists.
  const ObjectiveContext a = prepareObjectiveContext("to the... and of!", options);
  // b gets "-2" because a's folder already exists under the same time stamp.
  const ObjectiveContext b = prepareObjectiveContext("to the... and of!", options);
  EXPECT_EQ(a.displayName, "2026-10-09T09-30-58-123Z-objective");
  EXPECT_EQ(b.displayName, "2026-10-09T09-30-58-123Z-objective-2");
  EXPECT_EQ(dirName(a.cwd), home.path() + "/.tovo/objectives");
  EXPECT_FALSE(fileExists(sandbox.home() + "/Tovo Projects"));
}

// A subfolder of a repository resolves to the repository root. The context label becomes "Existing
// project", while the classification keeps its own label. The long tail is cut, so the ASCII
// objective is stored as exactly 4000 bytes, with the blank line collapsed to one space.
TEST(ObjectiveContext, ChosenFolderIsPreparedAtItsRepositoryRoot) {
  GitSandbox sandbox;
  TempDir repo;
  tovo::test::initGitRepo(repo.path());
  repo.write("web/index.html", "<h1>x</h1>\n");
  tovo::test::commitAll(repo.path());
  const std::string longTask = "Analyse the benchmark results\n\n" + std::string(5000, 'y');

  ObjectiveOptions options;
  options.cwd = repo.file("web");
  const ObjectiveContext ctx = prepareObjectiveContext(longTask, options);
  EXPECT_EQ(ctx.label, "Existing project");
  EXPECT_EQ(ctx.classification.label, "Analysis workspace");
  EXPECT_EQ(ctx.cwd, repo.path());
  EXPECT_EQ(ctx.workspaceKind, "existing");
  EXPECT_FALSE(ctx.managed);
  EXPECT_FALSE(ctx.created);
  EXPECT_EQ(ctx.prepared.action, "existing");
  EXPECT_EQ(ctx.objectivePath, repo.path() + "/.fernwhisk/objective.json");
  const Json meta = objectiveFile(ctx);
  EXPECT_EQ(meta["workspaceKind"], "existing");
  EXPECT_EQ(meta["managedByTovo"], false);
  EXPECT_EQ(meta["objectiveKind"], "analysis");
  const std::string stored = meta["objective"];
  EXPECT_EQ(stored.size(), 4000u);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_TRUE(startsWith(stored, "Analyse the benchmark results yyy"));
  // Nothing was created under the home folder.
  EXPECT_FALSE(fileExists(sandbox.home() + "/.tovo"));

  // A folder that does not exist raises this exact message and is not created.
  options.cwd = repo.file("missing");
  expectError([&] { prepareObjectiveContext("Fix the bug", options); },
              "Project directory not found: " + repo.file("missing"));
}

// Even with a file already under .ssh, choosing the home folder itself must throw a refusal. The
// refusal must point to a managed workspace and leave neither .git nor .fernwhisk behind.
TEST(ObjectiveContext, TheHomeFolderIsRefusedInFavourOfAManagedWorkspace) {
  GitSandbox sandbox;
  writeFileAtomic(sandbox.home() + "/.ssh/id_ed25519", "PRIVATE KEY\n");
  ObjectiveOptions options;
  options.cwd = sandbox.home();
  try {
    prepareObjectiveContext("Fix the login bug", options);
    ADD_FAILURE() << "expected a refusal";
  } catch (const Error& e) {
    EXPECT_TRUE(contains(e.what(), "will not turn your home folder into a Git project")) << e.what();
    EXPECT_TRUE(contains(e.what(), "managed workspace")) << e.what();
  }
  EXPECT_FALSE(fileExists(sandbox.home() + "/.git"));
  EXPECT_FALSE(fileExists(sandbox.home() + "/.fernwhisk"));
}

TEST(ObjectivePreview, ClassifiesWithoutCreatingAnything) {
  GitSandbox sandbox;
  // Without a folder, the preview reports the empty repository summary and a greenfield context
  // with a null cwd. Nothing is created under the home folder.
  const ObjectivePreview none = previewObjective("Build an API");
  EXPECT_EQ(
      none.toJson().dump(),
      R"({"kind":"software","workspaceStrategy":"greenfield","label":"Greenfield project","externalActions":[],)"
      R"("repo":)" +
          routing::emptyRepoSummary().toJson().dump() + R"(,"context":{"kind":"greenfield","cwd":null}})");
  EXPECT_FALSE(fileExists(sandbox.home() + "/Tovo Projects"));
  EXPECT_FALSE(fileExists(sandbox.home() + "/.tovo"));

  TempDir repo;
  tovo::test::initGitRepo(repo.path());
  repo.write("main.py", "print(1)\n");
  tovo::test::commitAll(repo.path());
  // Given a folder, the preview detects the Git repository but writes no .fernwhisk folder into
  // it.
  const ObjectivePreview withFolder = previewObjective("Study the regression", repo.path());
  EXPECT_EQ(withFolder.classification.kind, "research");
  EXPECT_EQ(withFolder.contextKind, "existing");
  EXPECT_EQ(withFolder.contextCwd, repo.path());
  EXPECT_TRUE(withFolder.repo.isGitRepo);
  EXPECT_FALSE(fileExists(repo.file(".fernwhisk")));
}
