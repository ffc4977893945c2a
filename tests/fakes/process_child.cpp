// Child programs for the process tests.
//
//   process_child fds
//       prints the numbers of its open descriptors on one line ("0 1 2").
//   process_child executor <die-with-parent 0|1> <program> [args...]
//       stands in for an executor: settles its signals the way the application does, starts
//       the program in a process group of its own, prints "child <pid>", then "line <text>"
//       for every line the program prints and "exit <status>" when it ends.
#include "core/process.hpp"

#include <dirent.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int listDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 2;
  const int own = ::dirfd(d);
  std::string out;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
    out += (out.empty() ? "" : " ") + name;
  }
  ::closedir(d);
  std::cout << out << std::endl;
  return 0;
}

int executor(bool dieWithParent, std::vector<std::string> argv) {
  tovo::settleProcessSignals();
  tovo::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  spawn.newProcessGroup = true;
  spawn.dieWithParent = dieWithParent;
  tovo::Child child = tovo::Child::spawn(spawn);
  std::cout << "child " << child.pid() << std::endl;
  tovo::StreamOptions stream;
  stream.onLine = [](const tovo::OutputLine& line) { std::cout << "line " << line.text << std::endl; };
  const tovo::StreamResult result = tovo::streamOutput(child, stream);
  std::cout << "exit " << result.exitCode << std::endl;
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "fds") return listDescriptors();
  if (args.size() >= 3 && args[0] == "executor")
    return executor(args[1] == "1", std::vector<std::string>(args.begin() + 2, args.end()));
  std::cerr << "usage: process_child fds | executor <0|1> <program> [args...]" << std::endl;
  return 2;
}
