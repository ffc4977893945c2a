#pragma once

#include "launcher/payload.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tovo::launcher {

inline constexpr const char* CODEX_BIN_ENTRY = "FERNWHISK_CODEX_BIN=";

// The whole desktop launch: install the payload of this build, bring the user to a running UI
// server of this version, or start one and wait until it ends. Launches run one at a time up
// to the point where the UI server they start listens. Problems end in a dialog. Always gives 0.
int runLauncher(PayloadBytes payload, std::string_view buildId);

// The UI server's environment: the launcher's own, the Codex agent's path when one is found,
// and a PATH rebuilt around the agent's and the runtime's folders.
std::vector<std::string> childEnvironment(const std::string& agentPath, const std::string& runtimePath);

} // namespace tovo::launcher
