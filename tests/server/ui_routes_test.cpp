/*
 * Runs the local UI server's HTTP routes end to end through the UiServerTest fixture: each test
 * sends real requests with get, post or http and checks status codes, headers and JSON bodies. The
 * tests share fixture state: a project folder, a user directory holding settings.json,
 * catalog.json and ui-secret, run state saved by writeState, and the child launches that
 * childCalls records. Because of this, a test writes its files before calling the route that reads
 * them. Some tests call start with extra environment variables to point the server at a fake
 * binary or at a LocalHttpServer endpoint.
 */
#include "config/paths.hpp"
#include "core/text.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <unistd.h>

namespace tovo::test {
namespace {

// Adds no members, so every test below gets the fixture's server, port(), project, env and request
// helpers.
class UiRoutes : public UiServerTest {};

TEST_F(UiRoutes, PrintsItsStartLinesWithTheBoundPort) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port());
  // A nonzero port shows the server bound a real port. The expected start text embeds the first 64
  // characters of the ui-secret file. When that file cannot be read, value_or yields "?\n", which
  // cannot match, so the test fails instead of reading an empty optional.
  EXPECT_NE(port(), 0);
  // The address carries the user's secret: opening it lets the page use the API.
  EXPECT_EQ(server->startLines(),
            "Tovo UI · " + url +
                "/?key=" + readFile(env.userDir() + "/ui-secret").value_or("?\n").substr(0, 64) +
                "\nForecast & approval · automatic intelligence routing\n"
                "Local only · source code stays on this machine unless your selected coding "
                "provider sends context for inference.\n");
}

TEST_F(UiRoutes, RefusesAPortInUseAndABadPort) {
  const std::map<std::string, std::optional<std::string>> vars = {{"FERNWHISK_DISABLE_CATALOG_NETWORK", "1"}};
  const std::string p = std::to_string(port());
  // A second process asked to listen on the fixture's own port must exit with code 1. Its message
  // suggests the next port up; for example, a busy port 5000 yields the hint "--port 5001".
  const auto busy = runProgram(root.exe(), {"ui", "--port", p, "--no-open"}, project.path(), vars);
  EXPECT_EQ(busy.exitCode, 1);
  EXPECT_EQ(busy.err,
            "\nTovo error: Port " + p +
                " is already in use. Another Tovo/Fernwhisk UI may still be running. Try 'tovo-ai ui "
                "--port " +
                std::to_string(port() + 1) + "' or stop the existing process.\n");
  // A non-numeric port is refused with the same exit code. Only a fragment of the message is
  // pinned, so its wording around that fragment may change.
  const auto bad = runProgram(root.exe(), {"ui", "--port", "many", "--no-open"}, project.path(), vars);
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("Port must be a whole number"), std::string::npos);
}

TEST_F(UiRoutes, StatusDescribesTheStartFolderOnlyWhenItHasAnUnfinishedJob) {
  // With no saved run in the project, the start folder is not described: cwd and repo are both
  // null even though the server runs in that folder.
  Json status = get("/api/status").json();
  EXPECT_EQ(status["version"], "0.8.7");
  EXPECT_EQ(status["provider"], "codex");
  EXPECT_EQ(status["betaDiagnostics"]["decided"], false);
  EXPECT_EQ(status["catalog"]["source"], "bundled");
  ASSERT_TRUE(status["providers"].is_array());
  EXPECT_EQ(status["providers"][0]["id"], "codex");
  EXPECT_TRUE(status["providers"][0]["models"].contains("max"));
  EXPECT_EQ(status["cwd"], nullptr);
  EXPECT_EQ(status["repo"], nullptr);

  // A paused run counts as unfinished, so from here the status names the project folder and its
  // repo. The project member stays null.
  writeState("r-paused", "paused", "2026-01-02T00:00:00.000Z");
  status = get("/api/status").json();
  EXPECT_EQ(status["cwd"], project.path());
  EXPECT_EQ(status["repo"]["cwd"], project.path());
  EXPECT_EQ(status["project"], nullptr);

  // A blank folder means none; a missing one is an error.
  status = get("/api/status?cwd=%20%20").json();
  // The query decodes to two spaces, which counts as no folder even though the paused run saved
  // above still exists.
  EXPECT_EQ(status["cwd"], nullptr);
  EXPECT_EQ(status["repo"], nullptr);
  // A folder that does not exist is a server error, not a 404. The answer is still JSON, with the
  // missing path quoted in the message.
  const HttpResponse missing = get("/api/status?cwd=%2Fno%2Fsuch%2Fdir");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["error"], "Project directory not found: /no/such/dir");
  EXPECT_EQ(missing.header("content-type"), "application/json; charset=utf-8");
}

TEST_F(UiRoutes, StatusAnswersThroughABrokenConfigurationAndNamesTheFault) {
  // The launcher knows its server by `version` and `providers`: both stay, the fault is reported.
  Json catalog = Json::parse(*readFile(std::string(TOVO_SOURCE_DIR) + "/catalog/models.json"));
  // The added provider names model n-1 for every tier but lists no models, so none of its tiers
  // can resolve.
  catalog["providers"]["newbie"] =
      Json{{"label", "Newbie"},
           {"tiers", {{"cheap", "n-1"}, {"routine", "n-1"}, {"strong", "n-1"}, {"max", "n-1"}}},
           {"models", Json::array()}};
  // Each case writes its settings and optional cached catalog, then expects the provider (null
  // when it cannot be chosen), the provider ids in answer order and the exact configError text.
  struct Case {
    const char* name;
    Json settings;
    std::optional<Json> cachedCatalog;
    Json provider;
    std::vector<std::string> providerIds;
    std::string configError;
  };
  // In the first case the unknown provider leaves provider null and the message lists the known
  // ids. In the second case, empty settings keep the default provider, but the cached catalog adds
  // a third id whose cheap tier fails.
  const std::vector<Case> cases = {
      {"settings name an unknown provider",
       {{"provider", "nobody"}},
       std::nullopt,
       nullptr,
       {"codex", "claude"},
       "Unknown provider 'nobody'. Available: codex, claude"},
      {"the catalog cannot resolve a provider's tier",
       Json::object(),
       catalog,
       "codex",
       {"codex", "claude", "newbie"},
       "No active newbie model is available for capability tier 'cheap'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are overwritten on each pass, so one case's provider choice does not carry into the
    // next.
    writeFileAtomic(env.userDir() + "/settings.json", dumpFile(c.settings));
    // With no cached catalog the file is removed, so the second case's catalog cannot leak into a
    // later run and the bundled one is used.
    if (c.cachedCatalog)
      writeFileAtomic(env.userDir() + "/catalog.json", dumpFile(*c.cachedCatalog));
    else
      removeFile(env.userDir() + "/catalog.json");
    const HttpResponse r = get("/api/status");
    // The route must still answer 200 while the configuration is broken. The body is printed on
    // failure so the server's own error shows.
    ASSERT_EQ(r.status, 200) << r.body;
    const Json status = r.json();
    EXPECT_EQ(status["version"], "0.8.7");
    EXPECT_EQ(status["provider"], c.provider);
    std::vector<std::string> ids;
    for (const auto& p : status["providers"])
      ids.push_back(p["id"]);
    EXPECT_EQ(ids, c.providerIds);
    // The first provider still lists its max model, so the answer stays usable despite the fault.
    EXPECT_TRUE(status["providers"][0]["models"].contains("max"));
    EXPECT_EQ(status["configError"], c.configError);
    // Added last, after the members every answer has.
    EXPECT_EQ(std::prev(status.end()).key(), "configError");
  }
  // With the cached catalog gone and empty settings, configError is absent from the answer
  // altogether, not present as null.
  removeFile(env.userDir() + "/catalog.json");
  writeFileAtomic(env.userDir() + "/settings.json", dumpFile(Json::object()));
  EXPECT_FALSE(get("/api/status").json().contains("configError"));
}

TEST_F(UiRoutes, ServesTheUiFilesAndNothingElse) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string type;
    std::string body;
  };
  // Query strings are ignored when picking the file, an unknown extension is served as
  // octet-stream, and POST to / returns the page too. Encoded or literal dot-dot segments give
  // 404. Any target holding ".." inside a segment, or ..%2f, gets 400 with a JSON error.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>Tovo</title>"},
      {"GET", "/app.js?v=3", 200, "text/javascript; charset=utf-8", "console.log('tovo');"},
      {"GET", "/styles.css", 200, "text/css; charset=utf-8", "body{}"},
      {"GET", "/tovo-wordmark.svg", 200, "image/svg+xml", "<svg/>"},
      {"GET", "/data.bin", 200, "application/octet-stream", "raw"},
      {"POST", "/", 200, "text/html; charset=utf-8", "<!doctype html><title>Tovo</title>"},
      {"GET", "/missing.js", 404, "", "Not found"},
      {"GET", "/../secret.txt", 404, "", "Not found"},
      {"GET", "/%2e%2e/secret.txt", 404, "", "Not found"},
      {"GET", "/%2E%2E%2Fsecret.txt", 404, "", "Not found"},
      {"GET", "/..%2fsecret.txt", 400, "application/json; charset=utf-8", R"({"error":"Invalid path"})"},
      {"GET", "/a..b.js", 400, "application/json; charset=utf-8", R"({"error":"Invalid path"})"},
      {"GET", "/api/objective/forecast", 404, "", "Not found"}, // an API path with the wrong method
      {"GET", "/api/run/", 404, "", "Not found"},
  };
  // The security headers are checked on every answer, 404 and 400 included. Only successful
  // answers must also carry cache-control no-store.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HttpResponse r = http(port(), c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
    // No site can frame the page (an overlay could click Approve through it), every answer alike.
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
    if (c.status == 200) {
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
  }
  // An updated install is served at the next load, whether the file is replaced or rewritten.
  writeFileAtomic(root.path() + "/ui/app.js", "console.log('new');");
  EXPECT_EQ(get("/app.js").body, "console.log('new');");
  {
    std::ofstream inPlace(root.path() + "/ui/app.js", std::ios::trunc);
    inPlace << "console.log('NEW');";
  }
  EXPECT_EQ(get("/app.js").body, "console.log('NEW');");

  // A path beginning with an empty segment names no file outside the UI folder.
  writeFileAtomic(project.file("secret.txt"), "secret");
  // Prefixing an absolute path with "/" gives a target such as "//tmp/p/secret.txt". The second
  // form gives "/\tmp/p/secret.txt". Both are rejected with 400 before any file is read.
  for (const std::string& target :
       {"/" + project.file("secret.txt"), "/\\" + project.file("secret.txt").substr(1)}) {
    const HttpResponse r = http(port(), "GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_EQ(r.body, R"({"error":"Invalid path"})") << target;
  }
}

TEST_F(UiRoutes, OnlyThisServersOwnPagesMayUseTheApi) {
  // A run awaiting approval plus a scripted answer for approve means any accepted approve would
  // launch a child. That lets the checks below show that refused requests launched none.
  writeState("r1", "awaiting_approval", "2026-01-02T00:00:00.000Z");
  script({{"approve", {{{"out", "started"}}}}});
  const std::string p = std::to_string(port());
  const std::string approve = dumpLine(Json{{"runId", "r1"}});
  struct Case {
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::string body;
    int status;
  };
  // Refusals cover a foreign Host, a foreign or null Origin, a Host with the wrong port, and
  // Sec-Fetch-Site cross-site or same-site in any letter case; these get 403. Non-JSON content
  // types get 415. A NUL in a query gets 400 even from the server's own origin.
  const std::vector<Case> refused = {
      {"POST", "/api/objective/approve", {"Host: evil.example:" + p}, approve, 403},
      {"POST", "/api/objective/approve", {"Origin: https://evil.example"}, approve, 403},
      {"POST", "/api/objective/approve", {"Origin: null"}, approve, 403},
      {"POST",
       "/api/objective/approve",
       {"Content-Type: application/x-www-form-urlencoded"},
       "runId=r1",
       415},
      {"POST", "/api/objective/approve", {"Content-Type: text/plain"}, approve, 415},
      {"GET", "/api/status", {"Host: evil.example:" + p}, "", 403},
      {"GET", "/api/status", {"Host: 127.0.0.1:1"}, "", 403},
      {"GET", "/", {"Origin: http://evil.example"}, "", 403},
      {"GET", "/api/run/x/events", {"Origin: https://evil.example"}, "", 403},
      // A page elsewhere fetching without an Origin header: an image, a link, a form of another site.
      {"GET", "/api/status", {"Sec-Fetch-Site: cross-site"}, "", 403},
      {"GET", "/api/folders/list?path=/tmp", {"Sec-Fetch-Site: same-site"}, "", 403},
      {"GET", "/api/run/x/events", {"Sec-Fetch-Site: Cross-Site"}, "", 403},
      {"POST", "/api/objective/approve", {"Sec-Fetch-Site: cross-site"}, approve, 403},
      // A NUL would cut the path short: another folder than the one named.
      {"GET", "/api/folders/list?path=/etc%00/x", {"Origin: http://127.0.0.1:" + p}, "", 400},
      {"GET", "/api/status?cwd=/tmp%00x", {"Origin: http://127.0.0.1:" + p}, "", 400},
  };
  // Each refusal carries a JSON error member, whatever its status.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.headers[0]);
    const HttpResponse r = http(port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.json().contains("error"));
  }
  // Two Host headers could name two servers: the request is malformed.
  EXPECT_EQ(
      http(port(), "GET", "/api/status", "", {"Host: 127.0.0.1:" + p, "Host: evil.example:" + p}).status,
      400);
  // After all the refusals, no child ran and no events file was created for r1.
  EXPECT_TRUE(childCalls().empty()); // nothing was started
  EXPECT_FALSE(fileExists(project.file(".fernwhisk/runs/r1.events.jsonl")));

  // The user's own address bar and the page itself pass; the page's files open from any link.
  EXPECT_EQ(http(port(), "GET", "/api/status", "", {"Sec-Fetch-Site: none"}).status, 200);
  EXPECT_EQ(http(port(), "GET", "/api/status", "", {"Sec-Fetch-Site: same-origin"}).status, 200);
  EXPECT_EQ(http(port(), "GET", "/", "", {"Sec-Fetch-Site: cross-site"}).status, 200);

  // The same requests from the server's own origin work.
  EXPECT_EQ(http(port(), "GET", "/api/status", "", {"Origin: http://127.0.0.1:" + p}).status, 200);
  // A localhost Host with a matching localhost Origin is accepted like the numeric loopback
  // address.
  EXPECT_EQ(http(port(), "GET", "/api/status", "", {"Host: localhost:" + p, "Origin: http://localhost:" + p})
                .status,
            200);
  // This POST has an empty body and no Content-Type, and it is accepted.
  EXPECT_EQ(http(port(), "POST", "/api/catalog/refresh", "", {"Origin: http://127.0.0.1:" + p}).status, 200);
  const HttpResponse ok =
      http(port(), "POST", "/api/objective/approve", approve,
           {"Origin: http://127.0.0.1:" + p, "Content-Type: application/json; charset=utf-8"});
  // The approve answer is 202 and the child starts afterwards, so eventually polls until exactly
  // one launch is recorded.
  EXPECT_EQ(ok.status, 202);
  EXPECT_TRUE(eventually([&] { return childCalls().size() == 1; }));
}

TEST_F(UiRoutes, BadBodiesGetClearErrorsAndTheServerGoesOn) {
  struct Case {
    std::string body;
    int status;
    std::string error; // empty: any message
  };
  // An empty body is read as {}, and a whitespace-only task counts as missing. Truncated JSON
  // gives 500 with any message. Arrays, null and strings give 400. A task of 1,000,001 ASCII
  // characters is over the limit.
  const std::vector<Case> cases = {
      {"", 400, "Objective is required"}, // empty counts as {}
      {"{\"task\":\"   \"}", 400, "Objective is required"},
      {"{\"task\":", 500, ""},
      {"[1,2]", 400, "Request body must be a JSON object"},
      {"null", 400, "Request body must be a JSON object"},
      {"\"text\"", 400, "Request body must be a JSON object"},
      {"{\"task\":\"" + std::string(1000001, 'a') + "\"}", 500, "request too large"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into the trace, so the million-character bodies do not flood
    // failure output.
    SCOPED_TRACE(c.body.substr(0, 40));
    const HttpResponse r = http(port(), "POST", "/api/objective/forecast", c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.json()["error"], c.error);
    }
  }
  // 1,000,001 two-byte characters are over the limit though far below four million bytes.
  std::string wide = "{\"task\":\"";
  for (int i = 0; i < 1000001; ++i)
    wide += "é";
  wide += "\"}";
  // The two-byte body is refused with the same message as the ASCII one.
  EXPECT_EQ(http(port(), "POST", "/api/objective/forecast", wide).json()["error"], "request too large");
  // Far beyond the limit: refused from the declared length, the rest never read.
  const HttpResponse huge = http(port(), "POST", "/api/plan", std::string(6000000, ' '));
  // A different route applies the same limit, also as a 500 with the same message.
  EXPECT_EQ(huge.status, 500);
  EXPECT_EQ(huge.json()["error"], "request too large");
  // The server still answers normally after all the oversized and malformed bodies.
  EXPECT_EQ(get("/api/status").status, 200);
}

TEST_F(UiRoutes, FolderRoutesListSearchAndPick) {
  // Only app has project markers (package.json and a .git folder); docs holds only a text file.
  project.write("app/package.json", "{}");
  project.write("app/.git/HEAD", "");
  project.write("docs/readme.txt", "");
  // The first root offered is the project folder the server started in.
  const Json roots = get("/api/folders/roots").json();
  EXPECT_EQ(roots["platform"], "linux");
  EXPECT_EQ(roots["roots"][0]["path"], project.path());

  const Json listing = get("/api/folders/list").json();
  EXPECT_EQ(listing["path"], project.path());
  EXPECT_EQ(listing["folders"][0]["name"], "app");
  // The app folder's exact projectScore is pinned, so any change to the scoring shows here.
  EXPECT_EQ(get("/api/folders/list?path=" + project.path() + "%2Fapp").json()["projectScore"], 6);
  const HttpResponse missing = get("/api/folders/list?path=%2Fno%2Fsuch");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.json()["error"], "Project directory not found: /no/such");

  // The query "ap" matches app alone; docs does not match.
  const Json found = get("/api/folders/search?q=ap").json();
  EXPECT_EQ(found["query"], "ap");
  ASSERT_EQ(found["results"].size(), 1u);
  EXPECT_EQ(found["results"][0]["path"], project.file("app"));
  EXPECT_EQ(get("/api/folders/search").json()["results"].size(), 1u); // likely projects only

  // No desktop display here: the dialog is unavailable rather than hanging.
  EXPECT_EQ(post("/api/folders/pick", Json::object()).json(),
            (Json{{"path", nullptr}, {"method", "unavailable"}}));
  // A start path that does not exist fails with 500 rather than opening anything.
  EXPECT_EQ(post("/api/folders/pick", Json{{"startPath", "/no/such"}}).status, 500);
}

TEST_F(UiRoutes, CatalogPlanPreviewAndPreparation) {
  // The bundled catalog lists two providers, and the second has the claude id.
  const Json models = get("/api/models").json();
  EXPECT_EQ(models["source"], "bundled");
  EXPECT_EQ(models["providers"].size(), 2u);
  EXPECT_EQ(models["providers"][1]["id"], "claude");
  // Refresh reports a skip, with its reason, instead of an error when the network is disabled.
  EXPECT_EQ(post("/api/catalog/refresh", Json::object()).json(),
            (Json{{"updated", false}, {"skipped", true}, {"reason", "network disabled"}}));

  // The plan echoes the requested mode, fills in the default provider and describes the project
  // repo. An unknown provider is a 500.
  const Json plan = post("/api/plan", Json{{"task", "rename a variable"}, {"mode", "economy"}}).json();
  EXPECT_EQ(plan["mode"], "economy");
  EXPECT_EQ(plan["provider"], "codex");
  EXPECT_EQ(plan["repo"]["cwd"], project.path());
  EXPECT_TRUE(plan["route"].contains("tier"));
  EXPECT_EQ(post("/api/plan", Json{{"task", "x"}, {"provider", "nobody"}}).status, 500);

  // The padded task is accepted, and the preview returns objective and route details without
  // writing project files.
  const Json preview =
      post("/api/objective/preview", Json{{"task", " Build a CLI tool "}, {"cwd", project.path()}}).json();
  EXPECT_EQ(preview["provider"], "codex");
  EXPECT_TRUE(preview["objective"].is_object());
  EXPECT_TRUE(preview["route"].contains("effort"));
  // An empty preview body fails with the same error as an empty forecast body.
  EXPECT_EQ(post("/api/objective/preview", Json::object()).json()["error"], "Objective is required");
  EXPECT_FALSE(fileExists(project.file(".fernwhisk"))); // a preview writes nothing

  TempDir fresh;
  fresh.write("main.py", "print(1)\n");
  // A plain folder with one source file is prepared into a git repo, and the answer embeds that
  // folder's status.
  const Json prepared = post("/api/project/prepare", Json{{"cwd", fresh.path()}}).json();
  EXPECT_EQ(prepared["prepared"], true);
  EXPECT_EQ(prepared["status"]["cwd"], fresh.path());
  EXPECT_EQ(prepared["status"]["repo"]["isGitRepo"], true);
}

TEST_F(UiRoutes, ForecastIsRefusedWhileProviderCapacityIsProtected) {
  TempDir usage;
  // The primary window shows 97 percent used, which leaves 3 percent and so falls inside the final
  // 5 percent that the error message names.
  const std::string answer =
      usage.write("answer.json",
                  R"({"rateLimitsByLimitId":{"codex":{"primary":{"usedPercent":97,"windowDurationMins":300},
        "secondary":{"usedPercent":50,"windowDurationMins":10080}}},"ordinaryUsageAllowed":true})");
  // The fake binary returns the usage answer written above in place of a real provider process.
  start({{"FERNWHISK_CODEX_BIN", std::string(TOVO_FAKES_DIR) + "/fake_app_server"},
         {"FAKE_APP_SERVER_ANSWER", answer}});
  TempDir folder;
  const HttpResponse r =
      post("/api/objective/forecast", Json{{"task", "Add a login page"}, {"cwd", folder.path()}});
  // The refusal is 409 and carries the reserve state and the folder's context, not only an error
  // string.
  EXPECT_EQ(r.status, 409);
  const Json body = r.json();
  EXPECT_EQ(body["error"], "Tovo is protecting the final 5% of provider capacity. Forecast analysis is "
                           "paused until capacity recovers.");
  EXPECT_EQ(body["reserve"]["state"], "reserve");
  EXPECT_EQ(body["context"]["cwd"], folder.path());
  EXPECT_EQ(body["context"]["label"], "Existing project");
  EXPECT_TRUE(fileExists(folder.file(".git"))); // the workspace was prepared before the capacity check

  const Json usageNow = get("/api/usage").json();
  EXPECT_EQ(usageNow["available"], true);
  // Usage for an unknown provider is a 500.
  EXPECT_EQ(get("/api/usage?provider=nobody").status, 500);
}

TEST_F(UiRoutes, ResumableOffersTheNewestUnfinishedJobOnlyWhenNothingNewerHidesIt) {
  // Without a cwd the answer has only run. With the project cwd it also carries recentComplete.
  const HttpResponse none = get("/api/project/resumable");
  EXPECT_EQ(none.json(), (Json{{"run", nullptr}}));
  EXPECT_EQ(get("/api/project/resumable?cwd=" + project.path()).json(),
            (Json{{"run", nullptr}, {"recentComplete", nullptr}}));

  // The paused run points at index 1; the answer shows two steps in total and describes the second
  // as Build it.
  writeState("old-pause", "paused", "2026-01-01T00:00:00.000Z",
             {{"nextIndex", 1}, {"pause", {{"reason", "usage_limit"}, {"message", "later"}}}});
  const Json offered = get("/api/project/resumable?cwd=" + project.path()).json();
  const Json run = offered["run"];
  EXPECT_EQ(run["runId"], "old-pause");
  EXPECT_EQ(run["status"], "paused");
  EXPECT_EQ(run["uiStatus"], "paused");
  EXPECT_EQ(run["nextIndex"], 1);
  EXPECT_EQ(run["totalSteps"], 2);
  EXPECT_EQ(run["nextStep"],
            (Json{{"name", "Build it"}, {"productStageName", "Stage 2"}, {"action", "edit"}}));
  EXPECT_EQ(run["pause"]["reason"], "usage_limit");
  EXPECT_EQ(run["provider"], "codex");
  // Attaching again reuses the same UI run.
  EXPECT_EQ(get("/api/project/resumable?cwd=" + project.path()).json()["run"]["uiRunId"], run["uiRunId"]);
  // The UI run restored for the saved job starts its log with a restoration line naming the job.
  const Json record = get("/api/run/" + run["uiRunId"].get<std::string>()).json();
  EXPECT_EQ(record["jobRunId"], "old-pause");
  EXPECT_EQ(record["lines"][0]["line"], "Saved Tovo job restored → old-pause");
  EXPECT_EQ(record["context"]["label"], "Existing project");

  // A newer run awaiting approval hides the older paused one. The run becomes null and the answer
  // names the newer forecast by id and creation time.
  writeState("newer-forecast", "awaiting_approval", "2026-01-03T00:00:00.000Z");
  EXPECT_EQ(get("/api/project/resumable?cwd=" + project.path()).json(),
            (Json{{"run", nullptr},
                  {"supersededByForecast",
                   {{"runId", "newer-forecast"}, {"createdAt", "2026-01-03T00:00:00.000Z"}}}}));
  // A completed run saved later still shows as recentComplete, and its UI run reports complete.
  writeState("done", "complete", "2026-01-04T00:00:00.000Z",
             {{"nextIndex", 2}, {"completedProductStages", {"Stage 1", "Stage 2"}}});
  const Json recent = get("/api/project/resumable?cwd=" + project.path()).json()["recentComplete"];
  EXPECT_EQ(recent["runId"], "done");
  EXPECT_EQ(recent["nextIndex"], 2);
  EXPECT_EQ(get("/api/run/" + recent["uiRunId"].get<std::string>() + "/status").json()["status"], "complete");
}

TEST_F(UiRoutes, SavedRunRoutesCheckStatusesBeforeStartingAnything) {
  writeState("done", "complete", "2026-01-04T00:00:00.000Z");
  writeState("busy", "running", "2026-01-04T00:00:00.000Z");
  // Its executor is alive: a live process (this one) holds the run's execution lock.
  writeFileAtomic(config::executionLockPath(project.path(), "busy"),
                  dumpLine(Json{{"pid", static_cast<std::int64_t>(::getpid())}}) + "\n");
  writeState("waiting", "awaiting_approval", "2026-01-04T00:00:00.000Z",
             {{"forecast", {{"expectedCredits", 3}, {"highCredits", 0}}}});
  struct Case {
    std::string route;
    Json body;
    int status;
    std::string error;
  };
  // Run ids holding dot-dot are only "not found", never used to reach outside the runs folder. The
  // approve case with run x and a missing cwd reports the folder, so the folder is checked before
  // the run lookup.
  const std::vector<Case> cases = {
      {"/api/objective/approve", Json::object(), 400, "runId is required"},
      {"/api/objective/approve", {{"runId", "../escape"}}, 500, "Tovo run state not found: ../escape"},
      {"/api/objective/approve", {{"runId", ".."}}, 500, "Tovo run state not found: .."},
      {"/api/objective/approve", {{"runId", "done"}}, 409, "Forecast is complete, not awaiting approval."},
      {"/api/objective/approve",
       {{"runId", "x"}, {"cwd", "/no/such"}},
       500,
       "Project directory not found: /no/such"},
      {"/api/project/resume", {{"runId", "done"}}, 409, "Run is complete, not resumable."},
      {"/api/project/resume",
       {{"runId", "busy"}},
       409,
       "This run is marked running. Do not start a duplicate executor; check the active run or recover it "
       "only after "
       "confirming the other executor has stopped."},
      {"/api/project/resume", {{"runId", "missing"}}, 500, "Tovo run state not found: missing"},
      {"/api/objective/capacity",
       {{"runId", "done"}},
       409,
       "Only an awaiting-approval forecast can refresh capacity."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + dumpLine(c.body));
    const HttpResponse r = post(c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // None of the refused calls launched a child.
  EXPECT_TRUE(childCalls().empty());

  // Refreshing the capacity of an awaiting forecast saves the reading with the fit.
  const Json capacity = post("/api/objective/capacity", Json{{"runId", "waiting"}}).json();
  EXPECT_TRUE(capacity.contains("capacityFit"));
  const Json saved = Json::parse(*readFile(project.file(".fernwhisk/runs/waiting.json")));
  EXPECT_EQ(saved["capacityGate"]["blocked"], false);
  EXPECT_EQ(saved["capacityFit"], capacity["capacityFit"]);

  // Every GET under an unknown UI run id gives 404 with the same message.
  for (const char* suffix : {"", "/status", "/events", "/capacity"}) {
    const HttpResponse r = get(std::string("/api/run/no-such-run") + suffix);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json()["error"], "Run not found");
  }
  // The POST routes under an unknown UI run give the same message; their status is not pinned.
  for (const char* suffix : {"/continue", "/feedback", "/handoff"})
    EXPECT_EQ(post(std::string("/api/run/no-such-run") + suffix, Json::object()).json()["error"],
              "Run not found");
}

TEST_F(UiRoutes, BetaDiagnosticsSwitchPreviewAndShareFeedback) {
  // The endpoint's handler reads this value while the test changes it later, so it goes through
  // std::atomic.
  std::atomic<int> answer = 200;
  LocalHttpServer endpoint([&answer](const HttpExchange&) { return HttpReply::with(answer.load(), "{}"); });
  start({{"TOVO_BETA_EVIDENCE_URL", endpoint.url("/beta")}});
  EXPECT_EQ(get("/api/beta-diagnostics").json()["decided"], false);
  // A string "yes" is not taken as true; only JSON booleans are accepted.
  const HttpResponse notBool = post("/api/beta-diagnostics", Json{{"enabled", "yes"}});
  EXPECT_EQ(notBool.status, 400);
  EXPECT_EQ(notBool.json()["error"], "enabled must be true or false");

  // The preview shows what would be sent even before sharing is on: the example receipt.
  const Json example = get("/api/beta-diagnostics/preview").json();
  // Before sharing is on, the preview shows a fixed example payload with its own example install
  // id.
  EXPECT_EQ(example["source"], "example");
  EXPECT_EQ(example["payload"]["installationId"], "example-install-id");
  EXPECT_EQ(example["payload"]["execution"]["turns"], 3);

  // The completed run's saved receipt has 7 turns, which lets the preview below be told apart from
  // the example's 3.
  writeState("done", "complete", "2026-01-04T00:00:00.000Z",
             {{"receipt", {{"payload", {{"runId", "done"}, {"provider", "codex"}, {"turns", 7}}}}}});
  const std::string uiRun =
      get("/api/project/resumable?cwd=" + project.path()).json()["recentComplete"]["uiRunId"];
  const std::string feedback = "/api/run/" + uiRun + "/feedback";
  // Feedback is refused while sharing is off, and nothing reaches the endpoint: the count checked
  // below is only 1.
  EXPECT_EQ(post(feedback, Json{{"outcome", "yes"}}).json()["error"],
            "Beta diagnostics sharing is turned off in Settings.");

  // Turning sharing on creates an install id, and status reports the new setting at once.
  const Json on = post("/api/beta-diagnostics", Json{{"enabled", true}}).json();
  EXPECT_EQ(on["enabled"], true);
  EXPECT_TRUE(on["installId"].is_string());
  EXPECT_EQ(get("/api/status").json()["betaDiagnostics"]["enabled"], true);
  // With a project cwd, the preview comes from the latest completed run's receipt, carrying the
  // real install id.
  const Json latest = get("/api/beta-diagnostics/preview?cwd=" + project.path()).json();
  EXPECT_EQ(latest["source"], "latest_completed_run");
  EXPECT_EQ(latest["payload"]["installationId"], on["installId"]);
  EXPECT_EQ(latest["payload"]["execution"]["turns"], 7);

  // A successful share is 202, and the endpoint receives exactly one body carrying the outcome and
  // the note.
  const HttpResponse shared = post(feedback, Json{{"outcome", "partly"}, {"note", "close enough"}});
  EXPECT_EQ(shared.status, 202);
  EXPECT_EQ(shared.json()["shared"], true);
  ASSERT_EQ(endpoint.received().size(), 1u);
  const Json sent = Json::parse(endpoint.received()[0].body);
  EXPECT_EQ(sent["outcome"], "partly");
  EXPECT_EQ(sent["note"], "close enough");
  // When the endpoint answers 503, the route answers 502 with reason http_error.
  answer = 503;
  const HttpResponse refused = post(feedback, Json{{"outcome", "no"}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json()["reason"], "http_error");
  // An unknown outcome fails before sending. The count stays at 2: one accepted share and the one
  // refused by the endpoint.
  const HttpResponse badOutcome = post(feedback, Json{{"outcome", "maybe"}});
  EXPECT_EQ(badOutcome.status, 500);
  EXPECT_EQ(badOutcome.json()["error"], "Feedback outcome must be yes, partly or no.");
  EXPECT_EQ(endpoint.received().size(), 2u); // nothing sent for the invalid outcome

  EXPECT_EQ(post("/api/beta-diagnostics", Json{{"enabled", false}}).json()["enabled"], false);
}

TEST_F(UiRoutes, HistorySummarisesTheChosenProject) {
  // Without a cwd there is no project to read, so the summaries are empty.
  EXPECT_EQ(get("/api/history").json(), (Json{{"summaries", Json::array()}}));
  // Twenty-five run starts are logged with seconds 00 to 24, zero-padded so the text timestamps
  // sort in order.
  for (int i = 0; i < 25; ++i)
    appendLine(project.file(".fernwhisk/ledger.jsonl"),
               dumpLine(Json{
                   {"at", "2026-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z"},
                   {"runId", "run-" + std::to_string(i)},
                   {"kind", "run_start"},
                   {"task", "task " + std::to_string(i)}}));
  const Json history = get("/api/history?cwd=" + project.path()).json();
  EXPECT_EQ(history["path"], project.file(".fernwhisk/ledger.jsonl"));
  // Summaries come newest first, so the first is run-24.
  EXPECT_EQ(history["summaries"].size(), 20u); // the route's default limit
  EXPECT_EQ(history["summaries"][0]["runId"], "run-24");
  EXPECT_EQ(get("/api/history?cwd=" + project.path() + "&limit=3").json()["summaries"].size(), 3u);
  // A non-numeric limit gives 10 summaries, not the default 20.
  EXPECT_EQ(get("/api/history?cwd=" + project.path() + "&limit=lots").json()["summaries"].size(), 10u);
  // History for a missing folder is a 500.
  EXPECT_EQ(get("/api/history?cwd=%2Fno%2Fsuch").status, 500);
}

TEST_F(UiRoutes, HandoffIsWrittenForAnAttachedPausedJob) {
  writeState("p1", "paused", "2026-01-01T00:00:00.000Z",
             {{"nextIndex", 1}, {"pause", {{"reason", "usage_limit"}, {"message", "limit"}}}});
  // Reading resumable with the project cwd attaches the paused job to a UI run, whose id the
  // handoff route needs.
  const std::string uiRun = get("/api/project/resumable?cwd=" + project.path()).json()["run"]["uiRunId"];
  // The handoff takes its reason from the saved pause and writes HANDOFF.md into the project.
  const Json handoff = post("/api/run/" + uiRun + "/handoff", Json::object()).json()["handoff"];
  EXPECT_EQ(handoff["reason"], "usage_limit");
  EXPECT_TRUE(fileExists(project.file(".fernwhisk/HANDOFF.md")));
  // The run record's pause carries the same handoff object that was returned.
  EXPECT_EQ(get("/api/run/" + uiRun).json()["pause"]["handoff"], handoff);
  // A paused run has no completed receipt, so feedback on it fails with that message.
  EXPECT_EQ(post("/api/run/" + uiRun + "/feedback", Json::object()).json()["error"],
            "Completed run receipt not available yet.");
}

} // namespace
} // namespace tovo::test
