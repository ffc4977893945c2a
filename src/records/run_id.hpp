#pragma once

#include <string>
#include <string_view>

namespace tovo::records {

// A new run ID: a random version-4 UUID in lower-case hyphenated form.
std::string newRunId();

// A run ID may become a file name: it must be one plain path component.
bool isPlainRunId(const std::string& runId);
// Fails with "Tovo run state not found: <id>" unless the ID is one plain path component.
void requirePlainRunId(const std::string& runId);

// The UI server's journal and launch-lock file names take a stricter form: 1 to 128 ASCII
// letters, digits, "_" or "-". Anything else fails with "Invalid Tovo run ID".
bool isValidTovoRunId(std::string_view runId);
void requireTovoRunId(std::string_view runId);

} // namespace tovo::records
