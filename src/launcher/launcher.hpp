#pragma once

#include "launcher/payload.hpp"

#include <string>
#include <vector>

namespace tovo::launcher {

inline constexpr const char* CODEX_BIN_ENTRY = "FERNWHISK_CODEX_BIN=";

// The whole desktop launch: install the payload, bring the user to a running UI server of this
// version, or start one and wait until it ends. Problems end in a dialog. Always gives 0.
int runLauncher(PayloadBytes payload);

// The UI server's environment: the launcher's own, the Codex agent's path when one is found,
// and a PATH rebuilt around the agent's and the runtime's folders.
std::vector<std::string> childEnvironment(const std::string& agentPath, const std::string& runtimePath);

} // namespace tovo::launcher
