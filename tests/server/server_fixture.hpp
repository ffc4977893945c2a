/*
 * Gives each server test a clean environment, an install root, a temporary project folder and a
 * running UI server started in that project, which tests reach over HTTP through get and post.
 * start points the fake child at a script file and a call log inside the project, merges any extra
 * variables over those, and puts a new UiServer in server. writeState, script and raise write the
 * files that the server and the scripted child read. childCalls reads back the call log the child
 * wrote. raise creates the flag files that scripted waitFor steps block on, so a test decides when
 * the child moves on.
 */
#pragma once

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "server/ui_harness.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tovo::test {

// A project folder, a private home and a running `tovo-ai ui` started in the project.
class UiServerTest : public ::testing::Test {
protected:
  CleanEnvironment env;
  InstallRoot root;
  TempDir project;
  // Each call to start replaces this pointer, so the previous UiServer object is destroyed when a
  // new one is made.
  std::unique_ptr<UiServer> server;

  // Subclasses that override SetUp, for example to pass extra variables, must call start
  // themselves, since this base SetUp then does not run.
  void SetUp() override { start(); }

  void start(std::map<std::string, std::optional<std::string>> extra = {}) {
    std::map<std::string, std::optional<std::string>> vars = {
        {"FAKE_UI_CHILD_SCRIPT", project.file("script.json")},
        {"FAKE_UI_CHILD_LOG", project.file("calls.jsonl")}};
    // Extra entries overwrite the two defaults when they use the same key. A nullopt value is
    // passed through unchanged for UiServer to interpret.
    for (auto& [k, v] : extra)
      vars[k] = v;
    server = std::make_unique<UiServer>(root, project.path(), env.home(), vars);
  }
  int port() const { return server->port(); }

  HttpResponse get(const std::string& target) { return http(port(), "GET", target); }
  HttpResponse post(const std::string& target, const Json& body) { return postJson(port(), target, body); }

  // A saved run state as an executor or the forecast would leave it.
  Json writeState(const std::string& runId, const std::string& status, const std::string& updatedAt,
                  Json extra = Json::object(), const std::string& folder = "") {
    // The state has two execution stages and nextIndex 0. Members of extra are then written over
    // it at the top level, replacing whole values rather than merging them.
    Json s = {{"runId", runId},
              {"createdAt", updatedAt},
              {"updatedAt", updatedAt},
              {"status", status},
              {"task", "Add a health check"},
              {"cwd", folder.empty() ? project.path() : folder},
              {"provider", "codex"},
              {"workspaceKind", "existing"},
              {"nextIndex", 0},
              {"executionStages",
               {{{"name", "Inspect"}, {"productStageName", "Stage 1"}, {"action", "read"}},
                {{"name", "Build it"}, {"productStageName", "Stage 2"}, {"action", "edit"}}}},
              {"completedProductStages", Json::array()}};
    for (const auto& [k, v] : extra.items())
      s[k] = v;
    // The file goes to the runs folder under the same folder used as cwd: the given folder, or the
    // project when none is given.
    writeFileAtomic((folder.empty() ? project.path() : folder) + "/.fernwhisk/runs/" + runId + ".json",
                    dumpFile(s));
    return s;
  }
  void script(const Json& steps) { writeFileAtomic(project.file("script.json"), dumpFile(steps)); }
  std::vector<Json> childCalls() const {
    std::vector<Json> calls;
    // A missing log reads as empty, which gives no calls. Each non-empty line must be one JSON
    // document, and a malformed line throws.
    for (const auto& line : nonEmptyLines(readFile(project.file("calls.jsonl")).value_or("")))
      calls.push_back(Json::parse(line));
    return calls;
  }
  std::string flag(const std::string& name) const { return project.file("flags/" + name); }
  // The file is empty, so only its existence counts. Writing it atomically keeps a polling child
  // from seeing a half-made file.
  void raise(const std::string& name) const { writeFileAtomic(flag(name), ""); }
};

} // namespace tovo::test
