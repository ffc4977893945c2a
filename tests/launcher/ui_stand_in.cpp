// Stands in for `tovo-ai ui` in launcher tests: the tests place it in the install root as the
// application's executable.
//
// Every start appends one JSON line to $STAND_IN_RECORD: its arguments, working directory,
// whole environment and the descriptors above 2 it was started with. It then prints a line to
// standard output and one to standard error (with STAND_IN_LONG_LINE first a 3 MiB line to
// standard output). With STAND_IN_SERVE set it serves GET /api/status as a UI server of this
// version on the port given by "--port" (0: any free port) until it is stopped, after printing
// the UI server's first start line with its address and the user's secret, as the real server
// keeps it (with STAND_IN_DECOYS after lines that only look like it); otherwise it exits at once.
#include "core/api_secret.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/version.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

void serveStatus(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::perror("stand-in ui: listen");
    std::exit(3);
  }
  const std::string body =
      std::string(R"({"version":")") + tovo::VERSION + R"(","providers":{"codex":{"ok":true}}})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  if (std::getenv("STAND_IN_DECOYS")) {
    // On standard error, and on standard output not quite the start line: none names the port.
    std::fprintf(stderr, "Tovo UI · http://127.0.0.1:1\n");
    std::fflush(stderr);
    std::printf(" Tovo UI · http://127.0.0.1:2\nTovo UI · http://127.0.0.1:99999\n"
                "Tovo UI · http://127.0.0.1:3/\n");
  }
  const std::string secret =
      tovo::ensureApiSecret(tovo::joinPath(tovo::userDataDirFromEnvironment(), tovo::API_SECRET_FILE));
  std::printf("Tovo UI · http://127.0.0.1:%d/?%s=%s\n", ntohs(addr.sin_port), tovo::API_SECRET_PARAM,
              secret.c_str());
  std::printf("stand-in ui: serving\n");
  std::fflush(stdout);
  while (true) {
    const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

} // namespace

int main(int argc, char** argv) {
  tovo::Json record = tovo::Json::object();
  record["argv"] = std::vector<std::string>(argv, argv + argc);
  record["cwd"] = tovo::currentDir();
  record["pid"] = ::getpid();
  tovo::Json fds = tovo::Json::array();
  for (int fd = 3; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  record["fds"] = fds;
  tovo::Json env = tovo::Json::array();
  for (char** e = environ; *e; ++e)
    env.push_back(*e);
  record["env"] = env;
  if (const char* path = std::getenv("STAND_IN_RECORD")) tovo::appendLine(path, tovo::dumpLine(record));

  if (std::getenv("STAND_IN_LONG_LINE")) std::printf("%s\n", std::string(size_t{3} << 20, 'x').c_str());
  std::printf("stand-in ui: started with %d arguments\n", argc - 1);
  std::fflush(stdout);
  std::fprintf(stderr, "stand-in ui: a line on standard error\n");
  if (std::getenv("STAND_IN_SERVE")) {
    int port = 0;
    for (int i = 1; i + 1 < argc; ++i)
      if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    serveStatus(port);
  }
  return 0;
}
