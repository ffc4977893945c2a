#pragma once

#include "config/config.hpp"
#include "core/json.hpp"

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tovo::agents {

struct DoctorCheck {
  std::string name;
  bool ok = false;
  std::string detail;
  Json toJson() const;
};

struct DetectedProvider {
  std::string id;
  std::string label;
  std::string status;
  std::string binary;
  bool installed = false;
  std::optional<std::string> version;
  Json toJson() const;
};

// The program's trimmed "--version" output, or nullopt when it cannot be started or exits
// non-zero. No time limit.
std::optional<std::string> binaryVersion(const std::string& program);
// One entry per provider of the catalogue, in its order.
std::vector<DetectedProvider> detectProviders(const Json& catalog);

// The checks behind the doctor report, in report order.
std::vector<DoctorCheck> doctorChecks(const config::Config& config);
// Prints the health report; true when every check passed. Never fails.
bool doctor(const config::Config& config, std::ostream& out = std::cout);
// One tiny real turn per distinct model and effort of the four tiers; prints a line per probe and
// gives true when every probe passed. Never fails. `cwd` empty: the current directory.
bool probeModels(const config::Config& config, const std::string& cwd = "", std::ostream& out = std::cout);

} // namespace tovo::agents
