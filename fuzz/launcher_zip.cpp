// The launcher's unpacking of its payload into a fresh root. The input is either a zip archive
// (it begins with "PK") or a list of entries the harness packs into one, a line each:
//   <kind><name>[\t<content>]
// kind: 'd' a Unix directory, 'x' an executable, 'l' a Unix symbolic link, 'D' an MS-DOS
// directory, anything else a plain file. Only tovo::Error may come out, nothing may be written
// beside the root, and the path clean-up the entry rules rest on must be stable.

#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "launcher/payload.hpp"

#include <cstdio>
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

uint32_t crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A zip archive of stored entries with the given names, contents and attributes.
std::string packEntries(std::string_view list) {
  std::string archive, central;
  uint32_t count = 0;
  for (std::string_view line : fuzz::splitInput(list, "\n")) {
    if (line.empty() || count == 64) continue;
    const char kind = line.front();
    line.remove_prefix(1);
    const size_t tab = line.find('\t');
    const std::string_view name = line.substr(0, tab);
    const std::string_view content = tab == std::string_view::npos ? "" : line.substr(tab + 1);
    const bool dos = kind == 'D';
    const uint32_t mode = kind == 'd' ? 040755u : kind == 'x' ? 0100755u : kind == 'l' ? 0120777u : 0100644u;
    const uint32_t external = dos ? 0x10u : mode << 16;
    const uint32_t madeBy = dos ? 20u : (3u << 8) | 20u;
    const uint32_t crc = crc32(content);
    const auto offset = static_cast<uint32_t>(archive.size());

    put32(archive, 0x04034b50);
    put16(archive, 20);
    put16(archive, 0); // flags
    put16(archive, 0); // stored
    put16(archive, 0);
    put16(archive, 0x21);
    put32(archive, crc);
    put32(archive, static_cast<uint32_t>(content.size()));
    put32(archive, static_cast<uint32_t>(content.size()));
    put16(archive, static_cast<uint32_t>(name.size()));
    put16(archive, 0);
    archive.append(name);
    archive.append(content);

    put32(central, 0x02014b50);
    put16(central, madeBy);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(content.size()));
    put32(central, static_cast<uint32_t>(content.size()));
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0); // extra
    put16(central, 0); // comment
    put16(central, 0); // disk
    put16(central, 0); // internal attributes
    put32(central, external);
    put32(central, offset);
    central.append(name);
    ++count;
  }
  const auto centralOffset = static_cast<uint32_t>(archive.size());
  archive.append(central);
  put32(archive, 0x06054b50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, count);
  put16(archive, count);
  put32(archive, static_cast<uint32_t>(central.size()));
  put32(archive, centralOffset);
  put16(archive, 0);
  return archive;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::isolateEnvironment();
  const std::string_view text = fuzz::asText(data, size);
  if (size < 256) {
    checkCleanPath(text);
    checkCleanPath("/" + std::string(text));
  }
  const std::string archive = text.substr(0, 2) == "PK" ? std::string(text) : packEntries(text);

  const std::string parent = fuzz::scratchDir() + "/install";
  const std::string root = parent + "/root";
  fuzz::removeTree(parent);
  std::filesystem::create_directories(parent);
  try {
    launcher::installPayload(
        root, launcher::PayloadBytes{reinterpret_cast<const unsigned char*>(archive.data()), archive.size()});
  } catch (const Error&) {
  }
  for (const auto& entry : std::filesystem::directory_iterator(parent))
    if (entry.path().filename() != "root") {
      std::fprintf(stderr, "written beside the install root: %s\n", entry.path().c_str());
      std::abort();
    }
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
    if (entry.is_symlink()) {
      std::fprintf(stderr, "a link in the install root: %s\n", entry.path().c_str());
      std::abort();
    }
  return 0;
}
