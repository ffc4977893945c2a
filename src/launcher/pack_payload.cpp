// Build-time tool: packs an installed application folder into the launcher's payload archive.
// Regular files only (no folder entries, no links), in byte order of their paths, deflated,
// with a fixed time stamp so the same files always give the same archive.
//
// Usage: tovo_pack_payload <installed folder> <archive>
#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::time_t FIXED_MTIME = 1577836800; // 2020-01-01T00:00:00Z
constexpr const char* REQUIRED_ENTRY = "bin/tovo-ai";

int fail(const std::string& message) {
  std::fprintf(stderr, "tovo_pack_payload: %s\n", message.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: tovo_pack_payload <installed folder> <archive>");
  const fs::path root = argv[1];
  const std::string archivePath = argv[2];
  const std::string temporary = archivePath + ".tmp";

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec))
      names.push_back(fs::relative(it->path(), root, ec).generic_string());
  }
  if (ec) return fail("cannot read " + root.string() + ": " + ec.message());
  std::sort(names.begin(), names.end());
  if (!std::binary_search(names.begin(), names.end(), std::string(REQUIRED_ENTRY)))
    return fail(root.string() + " holds no " + REQUIRED_ENTRY);

  int error = 0;
  zip_t* archive = zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return fail("cannot create " + temporary);
  for (const auto& name : names) {
    const fs::path file = root / name;
    struct stat st {};
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, -1);
    const zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0 || ::stat(file.c_str(), &st) != 0) {
      if (source && index < 0) zip_source_free(source);
      const std::string why = zip_strerror(archive);
      zip_discard(archive);
      return fail("cannot add " + name + ": " + why);
    }
    const auto i = static_cast<zip_uint64_t>(index);
    const zip_uint32_t mode = S_IFREG | (st.st_mode & 0777);
    zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, 0);
    zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, mode << 16);
    zip_file_set_mtime(archive, i, FIXED_MTIME, 0);
  }
  if (zip_close(archive) != 0) {
    const std::string why = zip_strerror(archive);
    zip_discard(archive);
    return fail("cannot write " + temporary + ": " + why);
  }
  fs::rename(temporary, archivePath, ec);
  if (ec) return fail("cannot rename " + temporary + ": " + ec.message());
  return 0;
}
