#include "records/run_id.hpp"

#include "core/errors.hpp"
#include "core/ids.hpp"

namespace tovo::records {

std::string newRunId() {
  return uuidV4();
}

bool isPlainRunId(const std::string& runId) {
  return !runId.empty() && runId != "." && runId != ".." && runId.find('/') == std::string::npos &&
         runId.find('\0') == std::string::npos;
}

void requirePlainRunId(const std::string& runId) {
  if (!isPlainRunId(runId)) throw Error("Tovo run state not found: " + runId);
}

} // namespace tovo::records
