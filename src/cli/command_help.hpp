#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tovo::cli {

// Every command the entry dispatches, listed and hidden ones alike.
std::vector<std::string> commandNames();
// "Usage: ..." of one command, a one-line summary and its options; false for an unknown name.
bool printCommandHelp(const std::string& name, std::ostream& out);
// "tovo-ai <version>"
void printVersion(std::ostream& out);

} // namespace tovo::cli
