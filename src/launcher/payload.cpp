/*
 * Installs the launcher's embedded zip payload as a per-build install root and provides the path
 * helpers around it. libzip is reached only through the function table that zip() binds with
 * dlopen on first use, so every archive call, deleter and error record goes through that table.
 * installPayload keeps an existing root that has the marker. Otherwise it removes any partial
 * root, unpacks into a fresh staging folder with unpackInto, renames that folder into place and
 * syncs the parent. unpackInto checks every entry name against the staging folder with cleanPath,
 * and writeEntry copies each file's bytes to disk before closing it.
 */
#include "launcher/payload.hpp"

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "core/version.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

namespace tovo::launcher {

namespace {

// libzip is loaded only when there is something to unpack: a launch that finds the installed
// application (every launch but the first) then maps no more libraries than it needs.
#define TOVO_ZIP_FUNCTIONS(X)                                                                                \
  X(discard)                                                                                                 \
  X(error_fini)                                                                                              \
  X(error_init)                                                                                              \
  X(error_strerror)                                                                                          \
  X(fclose)                                                                                                  \
  X(file_get_external_attributes)                                                                            \
  X(file_strerror)                                                                                           \
  X(fopen_index)                                                                                             \
  X(fread)                                                                                                   \
  X(get_name)                                                                                                \
  X(get_num_entries)                                                                                         \
  X(open_from_source)                                                                                        \
  X(source_buffer_create)                                                                                    \
  X(source_free)                                                                                             \
  X(strerror)

// Each member has the exact pointer type of the header's declaration, so calls through the table
// are type-checked like direct calls.
struct ZipApi {
#define TOVO_ZIP_MEMBER(name) decltype(&::zip_##name) name = nullptr;
  TOVO_ZIP_FUNCTIONS(TOVO_ZIP_MEMBER)
#undef TOVO_ZIP_MEMBER
};

const ZipApi& zip() {
  // A function-local static is built once; if the lambda throws, it stays unbuilt and the next
  // call tries loading again.
  static const ZipApi api = [] {
#ifdef __APPLE__
    constexpr const char* NAMES[] = {"libzip.5.dylib", "libzip.dylib"};
#else
    constexpr const char* NAMES[] = {"libzip.so.4", "libzip.so.5"};
#endif
    // The names are tried in order and the first one that loads wins; the handle is never closed,
    // so the bound pointers stay valid for the rest of the process.
    void* lib = nullptr;
    for (const char* name : NAMES)
      if ((lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) {
      const char* why = ::dlerror();
      throw Error(std::string("could not load libzip: ") + (why ? why : "not found"));
    }
    ZipApi a;
#define TOVO_ZIP_BIND(name)                                                                                  \
  a.name = reinterpret_cast<decltype(&::zip_##name)>(::dlsym(lib, "zip_" #name));                            \
  if (!a.name) throw Error("could not load libzip: no zip_" #name);
    // Each name in the list is looked up with a "zip_" prefix, and one missing symbol fails the
    // whole load, naming that symbol.
    TOVO_ZIP_FUNCTIONS(TOVO_ZIP_BIND)
#undef TOVO_ZIP_BIND
    return a;
  }();
  return api;
}

// Builds the user-facing text, e.g. ("mkdir", "/a", ENOTDIR) gives "mkdir /a: Not a directory".
[[noreturn]] void failPath(const std::string& op, const std::string& path, int err) {
  throw Error(op + " " + path + ": " + std::strerror(err));
}

// The directory flag of an entry, read the way zip tools record it: Unix mode bits, the
// MS-DOS directory attribute, or a name ending in "/".
bool isDirectoryEntry(zip_t* archive, zip_uint64_t index, const std::string& name) {
  // A trailing slash needs no libzip call, so it is checked first.
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip().file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  // Unix tools keep st_mode in the upper 16 bits, the way pack_payload writes it; e.g. 040755 <<
  // 16 shifted back gives 040755, a directory.
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(static_cast<mode_t>(attributes >> 16));
  return (attributes & 0x10u) != 0;
}

// Discarding closes without writing anything, which is all a read-only archive needs.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip().discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip().fclose(entry); }
};
struct SourceFree {
  void operator()(zip_source_t* source) const { zip().source_free(source); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// libzip's error record, finished (its message freed) on every path.
struct ZipError {
  // init and fini are paired by scope, so an error message libzip allocated is freed on throw too.
  ZipError() { zip().error_init(&error); }
  ~ZipError() { zip().error_fini(&error); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  zip_error_t error;
};

Archive openArchive(PayloadBytes payload) {
  ZipError error;
  // A freep of 0 means libzip never frees the bytes, so the payload must outlive the archive.
  Source source(zip().source_buffer_create(payload.data, payload.size, 0, &error.error));
  // ZIP_CHECKCONS makes libzip check the archive's consistency while opening it.
  Archive archive(source ? zip().open_from_source(source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error.error)
                         : nullptr);
  if (!archive)
    throw Error("the bundled payload is not a valid zip archive: " +
                std::string(zip().error_strerror(&error.error)));
  // An archive that opened has taken its source over.
  (void)source.release();
  return archive;
}

// Copies one entry into a new file with `mode`, flushed to the disk before it is closed: the
// folder holding it is renamed into place as a whole afterwards, and a crash must not leave a
// root whose files are there without their bytes.
void writeEntry(zip_t* archive, zip_uint64_t index, const std::string& name, const std::string& target,
                mode_t mode) {
  Entry entry(zip().fopen_index(archive, index, 0));
  if (!entry) throw Error("open " + name + ": " + zip().strerror(archive));
  UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file) failPath("open", target, errno);
  const int fd = file.get();

  std::string copyError;
  std::vector<char> buffer(1 << 16);
  // Ends at end of entry (n == 0), on a read error, or on a write error that breaks out of the
  // inner loop.
  while (copyError.empty()) {
    const zip_int64_t n = zip().fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) {
      copyError = "read " + name + ": " + zip().file_strerror(entry.get());
      break;
    }
    if (n == 0) break;
    const char* p = buffer.data();
    auto left = static_cast<size_t>(n);
    // write may take fewer bytes than asked, so it is repeated until the chunk is gone; EINTR
    // retries without advancing.
    while (left > 0) {
      const ssize_t written = ::write(fd, p, left);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        copyError = "write " + target + ": " + std::strerror(errno);
        break;
      }
      p += written;
      left -= static_cast<size_t>(written);
    }
  }
  // Only a file copied whole is synced; a copy error is reported in preference to a sync error.
  if (copyError.empty() && ::fsync(fd) != 0) copyError = "write " + target + ": " + std::strerror(errno);
  const int closeResult = file.close();
  // errno is saved at once, before closing the entry can change it.
  const int closeErr = errno;
  entry.reset();
  if (!copyError.empty()) throw Error(copyError);
  if (closeResult != 0) failPath("close", target, closeErr);
}

// Fills `dir` (empty) with the payload's entries. Every name must stay inside `dir`.
void unpackInto(const std::string& dir, PayloadBytes payload) {
  Archive archive = openArchive(payload);
  const std::string cleanRoot = cleanPath(dir);
  // Without this special case, a root of "/" would give the prefix "//".
  const std::string rootPrefix = cleanRoot == "/" ? "/" : cleanRoot + "/";
  // A negative count (an error) leaves the loop with nothing to do.
  const zip_int64_t count = zip().get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* stored = zip().get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = stored ? stored : "";
    const std::string clean = cleanPath(name);
    // Rejects e.g. "", "/etc/x", "../x" and "a/../..", which clean to ".", a rooted path, or a
    // leading "..".
    if (clean == "." || clean.empty() || clean.front() == '/' || clean.rfind("../", 0) == 0 || clean == "..")
      throw Error("invalid bundled path: " + name);
    // Checked again after joining: "c/d" under "/a/b" gives "/a/b/c/d", and "/a/b/c/d/" starts
    // with "/a/b/".
    const std::string target = cleanPath(cleanRoot + "/" + clean);
    if (target != cleanRoot && (target + "/").rfind(rootPrefix, 0) != 0)
      throw Error("bundled path escapes install root: " + name);

    if (isDirectoryEntry(archive.get(), index, name)) {
      makeDirs(target, 0755);
      continue;
    }
    makeDirs(dirName(target), 0755);
    // Only the marker is made executable; every other file gets 0644.
    writeEntry(archive.get(), index, name, target, clean == MARKER ? 0755 : 0644);
  }
  // A payload without the marker would never count as installed, so it is refused.
  if (!isFile(dir + "/" + MARKER)) throw Error(std::string("bundled Tovo payload did not contain ") + MARKER);
}

// A new empty folder beside the root, named so that a later launch knows it as unfinished.
std::string makeStagingDir(const std::string& root) {
  // E.g. root ".../App/<version>-<id>" gives ".../App/.unpack-<version>-<id>-XXXXXX", and mkdtemp
  // replaces the Xs.
  std::string pattern = dirName(root) + "/" + STAGING_PREFIX + baseName(root) + "-XXXXXX";
  if (!::mkdtemp(pattern.data())) failPath("mkdir", pattern, errno);
  // mkdtemp creates the folder with 0700; the folder is removed again if it cannot be opened up to
  // 0755.
  if (::chmod(pattern.c_str(), 0755) != 0) {
    const int err = errno;
    removeTree(pattern);
    failPath("chmod", pattern, err);
  }
  return pattern;
}

// Makes a rename in `dir` durable; failures only lose that guarantee.
void syncDir(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

} // namespace

void makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return;
  struct stat st {};
  // An existing directory ends the work; an existing non-directory fails as ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    failPath("mkdir", path, ENOTDIR);
  }
  const std::string parent = dirName(path);
  // Parents are made first, stopping at "." or "/", or where dirName no longer shortens the path.
  if (parent != path && parent != "." && parent != "/") makeDirs(parent, mode);
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // EEXIST is accepted only if a directory appeared meanwhile, e.g. made by a concurrent launch.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    failPath("mkdir", path, err);
  }
}

std::string userHome() {
  // An empty HOME counts as unset and falls through to the account database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string installFolder() {
#ifdef __APPLE__
  const std::string home = userHome();
  if (home.empty()) throw Error("could not determine the home folder");
  return home + "/Library/Application Support/Tovo/App";
#else
  // The base-directory rules ignore a relative XDG_DATA_HOME.
  std::string base;
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    base = data;
  } else {
    const std::string home = userHome();
    if (home.empty()) throw Error("could not determine the home folder");
    base = home + "/.local/share";
  }
  // E.g. XDG_DATA_HOME "/d/" gives "/d/Tovo/App" with no doubled slash.
  return cleanPath(base + "/Tovo/App");
#endif
}

std::string appSupportRoot(std::string_view buildId) {
  return installFolder() + "/" + VERSION + "-" + std::string(buildId);
}

bool isFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link gives false.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Using <= makes the last element, after the final slash or with none, go through the loop too.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // E.g. "a//./b/../c" gives "a/c"; "/../x" gives "/x"; "../a" keeps its "..", since a
      // relative path cannot drop it.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);
      }
      continue;
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

void installPayload(const std::string& root, PayloadBytes payload) {
  const std::string marker = root + "/" + MARKER;
  // The usual case: the root is already whole and nothing is touched.
  if (isFile(marker)) return;

  std::error_code ec;
  // A root without the marker is left over and is removed; one that does not exist is not an
  // error.
  std::filesystem::remove_all(root, ec);
  if (ec) throw Error("remove " + root + ": " + ec.message());
  makeDirs(dirName(root), 0755);

  const std::string staging = makeStagingDir(root);
  try {
    unpackInto(staging, payload);
    // rename fails when the root already exists and is not empty.
    if (::rename(staging.c_str(), root.c_str()) != 0) {
      const int err = errno;
      // Another launch put a whole root there first: use it.
      if ((err != ENOTEMPTY && err != EEXIST) || !isFile(marker)) failPath("rename", staging, err);
      removeTree(staging);
    }
  } catch (...) {
    // Any failure, during unpacking or the rename, removes the staging folder before rethrowing.
    removeTree(staging);
    throw;
  }
  // Runs both after a rename and when another launch's root was used.
  syncDir(dirName(root));
}

std::string ensureBundledApp(PayloadBytes payload, std::string_view buildId) {
  const std::string root = appSupportRoot(buildId);
  installPayload(root, payload);
  return root;
}

} // namespace tovo::launcher
