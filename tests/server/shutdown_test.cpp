// What stopping the server does: Ctrl-C in its terminal or SIGTERM ends the page's event streams
// cleanly and the server, never the jobs it started.

#include "server/server_fixture.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace tovo::test {
namespace {

class Shutdown : public UiServerTest {};

TEST_F(Shutdown, EndsTheStreamsAndTheServerButNotTheJobs) {
  struct Case {
    const char* name;
    int signal;
    bool wholeGroup; // a terminal's Ctrl-C reaches every process of the foreground group
  };
  const std::vector<Case> cases = {{"Ctrl-C in the terminal", SIGINT, true}, {"SIGTERM", SIGTERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string started = project.file(std::string("started-") + c.name);
    const std::string go = project.file(std::string("go-") + c.name);
    const std::string done = project.file(std::string("done-") + c.name);
    script({{"run", {{{"out", "working"}}, {{"touch", started}}, {{"waitFor", go}}, {{"touch", done}}}}});
    server = std::make_unique<UiServer>(root, project.path(), env.home(),
                                        std::map<std::string, std::optional<std::string>>{
                                            {"FAKE_UI_CHILD_SCRIPT", project.file("script.json")},
                                            {"FAKE_UI_CHILD_LOG", project.file("calls.jsonl")}},
                                        true);
    const HttpResponse run = post("/api/run", Json{{"task", "Add a health check"}, {"cwd", project.path()}});
    ASSERT_EQ(run.status, 202) << run.body;
    ASSERT_TRUE(eventually([&] { return fileExists(started); }));

    const int stream = connectTo(port());
    sendAll(stream, requestText(port(), "GET", "/api/run/" + run.json()["id"].get<std::string>() + "/events",
                                "", {}));
    std::string received;
    ASSERT_TRUE(readUntil(stream, received, 10000,
                          [](const std::string& b) { return b.find("working") != std::string::npos; }));

    ASSERT_EQ(::kill(c.wholeGroup ? -server->pid() : server->pid(), c.signal), 0);
    // The stream ends with its last chunk, and the server leaves by itself, as asked to.
    readUntil(stream, received, 10000, [](const std::string&) { return false; });
    ::close(stream);
    EXPECT_TRUE(endsWith(received, "\r\n0\r\n\r\n"))
        << received.substr(received.size() > 40 ? received.size() - 40 : 0);
    ASSERT_TRUE(eventually([&] { return server->exitCode().has_value(); }, 10000));
    EXPECT_EQ(server->exitCode(), 0);

    // The job goes on without it.
    writeFileAtomic(go, "");
    EXPECT_TRUE(eventually([&] { return fileExists(done); }));
  }
}

} // namespace
} // namespace tovo::test
