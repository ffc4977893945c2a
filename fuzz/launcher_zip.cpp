// The launcher's unpacking of its payload: a zip archive from the input installed into a fresh
// root. Only tovo::Error may come out, nothing may be written beside the root, and the path
// clean-up the entry rules rest on must be stable.

#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "launcher/payload.hpp"

#include <cstdlib>
#include <filesystem>

using namespace tovo;

namespace {

void checkCleanPath(std::string_view path) {
  const std::string clean = launcher::cleanPath(path);
  if (clean.empty() || launcher::cleanPath(clean) != clean) std::abort();
  if (clean != "/" && clean.find("//") != std::string::npos) std::abort();
  if (clean.front() == '/' && (clean == "/.." || clean.rfind("/../", 0) == 0)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::isolateEnvironment();
  const std::string_view text = fuzz::asText(data, size);
  if (size < 256) {
    checkCleanPath(text);
    checkCleanPath("/" + std::string(text));
  }

  const std::string parent = fuzz::scratchDir() + "/install";
  const std::string root = parent + "/root";
  fuzz::removeTree(parent);
  std::filesystem::create_directories(parent);
  try {
    launcher::installPayload(root, launcher::PayloadBytes{data, size});
  } catch (const Error&) {
  }
  for (const auto& entry : std::filesystem::directory_iterator(parent))
    if (entry.path().filename() != "root") {
      std::fprintf(stderr, "written beside the install root: %s\n", entry.path().c_str());
      std::abort();
    }
  return 0;
}
