// The UI server's API opens only to the user who started it: another account on the machine
// reaches the same loopback port but not the secret kept in the user's folder.
#include "core/api_secret.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tovo::test {
namespace {

class ApiSecret : public UiServerTest {
protected:
  std::string secretFile() const { return env.userDir() + "/" + API_SECRET_FILE; }
  HttpResponse without(const std::string& method, const std::string& target, const std::string& extra) {
    return http(port(), method, target, method == "POST" ? "{}" : "", {WITHOUT_SECRET, extra});
  }
};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(ApiSecret, EveryApiRouteRefusesARequestWithoutTheSecretWhileTheOwnersPageWorks) {
  initGitRepo(project.path());
  const std::string exclude = project.file(".git/info/exclude");
  const auto excludeBefore = readFile(exclude);
  const std::string run = "/api/run/ui-run-1";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/status?cwd=" + project.path()},
      {"GET", "/api/usage"},
      {"GET", "/api/beta-diagnostics"},
      {"POST", "/api/beta-diagnostics"},
      {"POST", "/api/beta-diagnostics/preview"},
      {"GET", "/api/settings"},
      {"POST", "/api/settings"},
      {"POST", "/api/project/prepare"},
      {"GET", "/api/project/resumable?cwd=" + project.path()},
      {"POST", "/api/project/resume"},
      {"GET", "/api/folders/roots"},
      {"GET", "/api/folders/list?path=" + project.path()},
      {"GET", "/api/folders/search?q=a"},
      {"POST", "/api/folders/pick"},
      {"GET", "/api/history?cwd=" + project.path()},
      {"POST", "/api/objective/preview"},
      {"GET", "/api/models"},
      {"POST", "/api/catalog/refresh"},
      {"POST", "/api/objective/forecast"},
      {"POST", "/api/plan"},
      {"POST", "/api/objective/capacity"},
      {"POST", "/api/objective/approve"},
      {"POST", "/api/objective/run"},
      {"POST", "/api/run"},
      {"POST", run + "/continue"},
      {"POST", run + "/auto-continue"},
      {"POST", run + "/feedback"},
      {"POST", run + "/handoff"},
      {"GET", run + "/capacity"},
      {"GET", run + "/events"},
      {"GET", run + "/status"},
      {"GET", run + "/allowance"},
      {"GET", run},
      {"GET", "/api/no-such-route"},
      {"GET", "/api"},
  };
  // No secret; a wrong one in the header or the cookie; the secret's own text in the address
  // (only a page load hands it over); a header naming it twice.
  const std::string wrong(64, '0');
  const std::vector<std::string> offers = {
      "X-Nothing: 1",
      "X-Tovo-Key: " + wrong,
      "Cookie: tovo_key=" + wrong,
      "Cookie: other=" + server->secret(),
      "X-Tovo-Key: " + server->secret() + ", " + server->secret(),
  };
  for (const auto& [method, target] : routes) {
    for (const auto& offer : offers) {
      const HttpResponse r = without(method, target, offer);
      EXPECT_EQ(r.status, 401) << method << " " << target << " with " << offer;
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.json()["error"], "Unauthorized: open Tovo at the address 'tovo-ai ui' printed");
    }
    const std::string sep = contains(target, "?") ? "&" : "?";
    EXPECT_EQ(without(method, target + sep + "key=" + server->secret(), "X-Nothing: 1").status, 401)
        << method << " " << target;
  }
  // Nothing refused ran a child, looked at the folder's Git or was written.
  EXPECT_TRUE(childCalls().empty());
  EXPECT_EQ(readFile(exclude), excludeBefore);

  // The page's files stay open.
  for (const char* file : {"/", "/app.js", "/styles.css"})
    EXPECT_EQ(without("GET", file, "X-Nothing: 1").status, 200) << file;

  // The owner opens the printed address: the page load sets the cookie and goes on at the bare
  // address, and the page's requests with that cookie are served.
  const HttpResponse load = without("GET", "/?key=" + server->secret(), "X-Nothing: 1");
  EXPECT_EQ(load.status, 303);
  EXPECT_EQ(load.header("location"), "/");
  const std::string cookie = load.header("set-cookie");
  EXPECT_EQ(cookie, "tovo_key=" + server->secret() + "; HttpOnly; SameSite=Strict; Path=/");
  const std::string sent = "Cookie: theme=dark; " + cookie.substr(0, cookie.find(';'));
  const HttpResponse status = http(port(), "GET", "/api/status", "", {sent});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["version"], "0.8.7");
  EXPECT_EQ(http(port(), "GET", run, "", {sent}).status, 404); // past the check: no such run
  EXPECT_EQ(http(port(), "GET", "/api/status", "", {"X-Tovo-Key: " + server->secret()}).status, 200);

  // A wrong key in the address is an ordinary page load: no cookie.
  const HttpResponse guess = without("GET", "/?key=" + wrong, "X-Nothing: 1");
  EXPECT_EQ(guess.status, 200);
  EXPECT_EQ(guess.header("set-cookie"), "");
}

TEST_F(ApiSecret, TheAddressCarriesTheSecretKeptPrivatelyInTheUsersFolder) {
  ASSERT_EQ(server->secret().size(), 64u);
  EXPECT_EQ(server->secret().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(readFile(secretFile()), server->secret() + "\n");
  EXPECT_EQ(modeOf(secretFile()), 0600u);

  // A restart keeps it: addresses and cookies of the user's open pages stay good.
  const std::string first = server->secret();
  server.reset();
  start();
  EXPECT_EQ(server->secret(), first);
}

// A secret file others could read (or that is not the server's to trust) is replaced at start;
// its old text opens nothing.
TEST_F(ApiSecret, ASecretFileOthersCouldReadIsReplacedAtStart) {
  const std::string planted(64, 'b');
  for (const mode_t mode : {0644, 0640, 0604, 0602}) {
    SCOPED_TRACE(mode);
    server.reset();
    writeFileAtomic(secretFile(), planted + "\n", 0600);
    ASSERT_EQ(::chmod(secretFile().c_str(), mode), 0);
    start();
    EXPECT_NE(server->secret(), planted);
    EXPECT_EQ(readFile(secretFile()), server->secret() + "\n");
    EXPECT_EQ(modeOf(secretFile()), 0600u);
    EXPECT_EQ(http(port(), "GET", "/api/status", "", {"X-Tovo-Key: " + planted}).status, 401);
    EXPECT_EQ(get("/api/status").status, 200);
  }
}

} // namespace
} // namespace tovo::test
