#pragma once

#include <string>

namespace tovo::records {

// A new run ID: a random version-4 UUID in lower-case hyphenated form.
std::string newRunId();

// A run ID may become a file name: it must be one plain path component.
bool isPlainRunId(const std::string& runId);
// Fails with "Tovo run state not found: <id>" unless the ID is one plain path component.
void requirePlainRunId(const std::string& runId);

} // namespace tovo::records
