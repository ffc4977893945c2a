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
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::time_t FIXED_MTIME = 1577836800; // 2020-01-01T00:00:00Z
constexpr const char* REQUIRED_ENTRY = "bin/tovo-ai";

// An archive that was never written is discarded, on every way out.
struct ArchiveDiscard {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;
using Source = std::unique_ptr<zip_source_t, SourceFree>;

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
  Archive archive(zip_open(temporary.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
  if (!archive) return fail("cannot create " + temporary);
  for (const auto& name : names) {
    const fs::path file = root / name;
    struct stat st {};
    Source source(zip_source_file(archive.get(), file.c_str(), 0, -1));
    const zip_int64_t index =
        source ? zip_file_add(archive.get(), name.c_str(), source.get(), ZIP_FL_ENC_UTF_8) : -1;
    // An added entry has taken its source over.
    if (index >= 0) (void)source.release();
    if (index < 0 || ::stat(file.c_str(), &st) != 0)
      return fail("cannot add " + name + ": " + zip_strerror(archive.get()));
    const auto i = static_cast<zip_uint64_t>(index);
    const zip_uint32_t mode = S_IFREG | (st.st_mode & 0777);
    zip_set_file_compression(archive.get(), i, ZIP_CM_DEFLATE, 0);
    zip_file_set_external_attributes(archive.get(), i, 0, ZIP_OPSYS_UNIX, mode << 16);
    zip_file_set_mtime(archive.get(), i, FIXED_MTIME, 0);
  }
  // Closing writes the archive and frees it; one that could not be written is still ours.
  if (zip_close(archive.get()) != 0)
    return fail("cannot write " + temporary + ": " + zip_strerror(archive.get()));
  (void)archive.release();
  fs::rename(temporary, archivePath, ec);
  if (ec) return fail("cannot rename " + temporary + ": " + ec.message());
  return 0;
}
