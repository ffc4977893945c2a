#pragma once

#include "agents/doctor.hpp"
#include "core/json.hpp"

#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tovo::agents {

struct SetupOptions {
  std::optional<std::string> provider;
  std::string mode = "balanced";
  std::optional<std::string> catalogUrl;
  bool refresh = true;
};

struct SetupResult {
  Json settings; // the settings record as stored
  std::vector<DetectedProvider> detected;
  Json toJson() const;
};

// Detects the installed agents, stores the default provider and mode, refreshes the catalogue
// and prints the setup and doctor reports. Fails, before storing anything, when no agent is
// installed or the chosen provider is unknown or not installed.
SetupResult setupFernwhisk(const SetupOptions& options = {}, std::ostream& out = std::cout);

} // namespace tovo::agents
