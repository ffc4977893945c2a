/*
 * Creates run IDs and checks the two forms they must take: one plain path component for run-state
 * file names, or the stricter ASCII form.
 */
#include "records/run_id.hpp"

#include "core/errors.hpp"
#include "core/ids.hpp"

namespace tovo::records {

std::string newRunId() {
  return uuidV4();
}

bool isPlainRunId(const std::string& runId) {
  // "." and ".." are refused because as a path component they name a folder, not a file of their
  // own.
  return !runId.empty() && runId != "." && runId != ".." && runId.find('/') == std::string::npos &&
         runId.find('\0') == std::string::npos;
}

void requirePlainRunId(const std::string& runId) {
  if (!isPlainRunId(runId)) throw Error("Tovo run state not found: " + runId);
}

bool isValidTovoRunId(std::string_view runId) {
  // Counts bytes: a 128-character ASCII ID passes, 129 fails.
  if (runId.empty() || runId.size() > 128) return false;
  for (const char c : runId) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void requireTovoRunId(std::string_view runId) {
  if (!isValidTovoRunId(runId)) throw Error("Invalid Tovo run ID");
}

} // namespace tovo::records
