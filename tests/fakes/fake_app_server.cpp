// A stand-in for `codex app-server`: newline-delimited JSON-RPC on stdin/stdout, replies without
// a "jsonrpc" member and notifications in between, the way the real server talks.
//
// Chosen by the environment:
//   FAKE_APP_SERVER_MODE    "answer" (default): every read request (id 2, and the later ids of a
//                           client that keeps the server) gets {"result": <answer>}
//                           "error": a read request gets a JSON-RPC error
//                           "exit": exits with status 3 after the initialize request, printing
//                                   FAKE_APP_SERVER_STDERR (when set) to stderr
//                           "silent": reads requests but never answers
//                           "stubborn": like silent, and ignores SIGTERM
//   FAKE_APP_SERVER_ANSWER  path of a JSON file holding the answer's `result`, read at each request
//   FAKE_APP_SERVER_ANSWER_FROM  a shell command run at each read request; the first line it prints
//                           is the answer file's path (instead of FAKE_APP_SERVER_ANSWER), for a
//                           test whose usage changes while one server stays up
//   FAKE_APP_SERVER_READS   when set to n, exits (status 0) right after answering n reads, the way
//                           a server that dies between two reads of its client would
//   FAKE_APP_SERVER_LOG     file that receives one line per request, "stdin-eof" and "sigterm"
//   FAKE_APP_SERVER_QUIET_AFTER  when set to n, answers n reads and then none (it stays running)
//   FAKE_APP_SERVER_STARTS  file that receives the process id of every start, one per line
//   FAKE_APP_SERVER_HOLD    when set, a read request is answered only once this file exists
//                           (waits up to 60 s), so a test can keep a usage read in flight
// The first argument must be "app-server". Like the real server it exits at once when its
// standard input ends, so a client must keep it open until the answer arrives.
#include "core/files.hpp"
#include "core/json.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

using tovo::Json;

namespace {

const char* g_logPath = nullptr;

void appendTo(const char* path, const std::string& line) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string record = line + "\n";
  (void)!::write(fd, record.data(), record.size());
  ::close(fd);
}

void logLine(const std::string& line) {
  if (g_logPath) appendTo(g_logPath, line);
}

long envCount(const char* name) {
  return std::strtol(tovo::envVar(name).value_or("0").c_str(), nullptr, 10);
}

void onTerm(int) {
  if (g_logPath) {
    const int fd = ::open(g_logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const char msg[] = "sigterm\n";
      (void)!::write(fd, msg, sizeof msg - 1);
      ::close(fd);
    }
  }
  ::_exit(143);
}

std::optional<std::string> answerPath() {
  const auto from = tovo::envNonEmpty("FAKE_APP_SERVER_ANSWER_FROM");
  if (!from) return tovo::envNonEmpty("FAKE_APP_SERVER_ANSWER");
  FILE* chooser = ::popen(from->c_str(), "r");
  if (!chooser) return std::nullopt;
  char buffer[4096];
  std::string path = std::fgets(buffer, sizeof buffer, chooser) ? buffer : "";
  ::pclose(chooser);
  while (!path.empty() && (path.back() == '\n' || path.back() == '\r'))
    path.pop_back();
  if (path.empty()) return std::nullopt;
  return path;
}

void send(const Json& message) {
  std::cout << tovo::dumpLine(message) << "\n" << std::flush;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "app-server") != 0) {
    std::cerr << "fake_app_server: expected the argument app-server\n";
    return 2;
  }
  g_logPath = std::getenv("FAKE_APP_SERVER_LOG");
  const std::string mode = tovo::envNonEmpty("FAKE_APP_SERVER_MODE").value_or("answer");
  if (mode == "stubborn")
    ::signal(SIGTERM, SIG_IGN);
  else
    ::signal(SIGTERM, onTerm);

  if (const char* starts = std::getenv("FAKE_APP_SERVER_STARTS"))
    appendTo(starts, std::to_string(::getpid()));
  const long readLimit = envCount("FAKE_APP_SERVER_READS");
  const long quietAfter = envCount("FAKE_APP_SERVER_QUIET_AFTER");
  long reads = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    logLine(line);
    const auto message = tovo::parseJsonText(line);
    if (!message || !message->is_object()) continue;
    const Json& id = tovo::memberOr(*message, "id");
    if (mode == "silent" || mode == "stubborn") continue;
    if (id == 1) {
      if (mode == "exit") {
        if (auto err = tovo::envVar("FAKE_APP_SERVER_STDERR")) std::cerr << *err << std::flush;
        return 3;
      }
      send({{"method", "configWarning"}, {"params", {{"summary", "fake warning"}}}});
      send({{"id", 1}, {"result", {{"userAgent", "fake"}, {"platformOs", "linux"}}}});
    } else if (id.is_number_integer() && id.get<long>() >= 2) {
      if (quietAfter > 0 && reads >= quietAfter) continue;
      if (auto hold = tovo::envNonEmpty("FAKE_APP_SERVER_HOLD"))
        for (int i = 0; i < 3000 && !tovo::fileExists(*hold); ++i)
          ::usleep(20000);
      std::cout << "not json at all\n" << std::flush;
      send({{"method", "remoteControl/status/changed"}, {"params", {{"status", "disabled"}}}});
      if (mode == "error") {
        send({{"error",
               {{"code", -32600}, {"message", "codex account authentication required to read rate limits"}}},
              {"id", id}});
      } else {
        Json result = Json::object();
        if (auto path = answerPath())
          if (auto text = tovo::readFile(*path)) result = tovo::parseJsonText(*text).value_or(Json::object());
        send({{"id", id}, {"result", result}});
      }
      ++reads;
      if (readLimit > 0 && reads >= readLimit) {
        logLine("exit");
        return 0;
      }
    }
  }
  logLine("stdin-eof");
  if (mode == "stubborn") {
    for (;;)
      ::pause();
  }
  return 0;
}
