/*
 * Wraps POSIX file calls: reads give nullopt on failure, and writes throw Error carrying the
 * strerror text. Saves and exclusive creates both go through writeTemp, which writes and fsyncs a
 * randomly named hidden file beside the target. writeFileAtomic renames that file over the target,
 * while createExclusive hard-links it so that an existing name fails. Afterwards removeStaleTemps
 * sweeps day-old leftovers of that form from the folder, once per folder and process. The path
 * helpers work on text, except where they consult the working directory, the environment or /proc.
 */
#include "core/files.hpp"

#include "core/dir_reader.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>
#include <vector>

namespace tovo {

namespace {

// Must be called before anything else that can change errno.
std::string errnoText() {
  return std::strerror(errno);
}

// write may store fewer bytes than asked or be interrupted, so it loops; EINTR retries, and other
// errors give false with errno kept for the caller's message.
bool writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

} // namespace

// Reads until read returns 0; st_size only sizes the reservation, so a file reported as 0 bytes is
// still read whole. A directory opens fine read-only and is rejected by the fstat check.
std::optional<std::string> readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates parents first; recursion stops once dirName returns its own argument, as it does for '/'
// or '.'. EEXIST is accepted because another process may create the folder after the check.
void ensureDir(const std::string& path, mode_t mode) {
  if (path.empty() || isDirectory(path)) return;
  const std::string parent = dirName(path);
  if (parent != path) ensureDir(parent, mode);
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    throw Error("Could not create directory " + path + ": " + errnoText());
}

namespace {

// Temporary files of a save that was killed before its rename are older than this when the
// folder is next saved to, and are removed then.
constexpr std::time_t kStaleTempSeconds = 24 * 60 * 60;

// ".<name>.<12 hex digits>.tmp", the form writeTemp gives.
bool isSaveTempName(std::string_view name) {
  // For base name 'a' the shortest accepted form is '.a.0123456789ab.tmp', which is 1+1+17 = 19
  // characters.
  constexpr size_t kSuffix = 1 + 12 + 4; // ".<hex>.tmp"
  if (name.size() < 1 + 1 + kSuffix || name.front() != '.' || !endsWith(name, ".tmp")) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix);
  if (tail.front() != '.') return false;
  for (char c : tail.substr(1, 12))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Once per folder and process: saves are frequent, the leftovers rare.
void removeStaleTemps(const std::string& dir) noexcept {
  try {
    static std::mutex mutex;
    static std::set<std::string> cleaned;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // A folder already in the set returns here, so each folder is scanned at most once per
      // process; the lock is released before scanning.
      if (!cleaned.insert(dir).second) return;
    }
    const std::time_t now = std::time(nullptr);
    for (const auto& name : listDirectoryNames(dir)) {
      if (!isSaveTempName(name)) continue;
      const std::string path = joinPath(dir, name);
      struct stat st {};
      // lstat leaves links with such names untouched; only regular files modified more than a day
      // ago are removed.
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kStaleTempSeconds)
        ::unlink(path.c_str());
    }
  } catch (...) {
  }
}

// Writes the content to a fresh temporary file beside `path` and gives its path.
std::string writeTemp(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary file goes in the target's folder so the later rename or link stays within one
  // file system; O_EXCL refuses a name already present.
  const std::string dir = dirName(path);
  std::string tmpName = ".";
  tmpName.append(baseName(path)).append(".").append(randomHex(6)).append(".tmp");
  const std::string tmp = joinPath(dir, tmpName);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) throw Error("Could not write " + path + ": " + errnoText());
  // errno is saved before fd.reset() because closing may change it.
  const bool ok = writeAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  const int savedErrno = errno;
  fd.reset();
  if (!ok) {
    ::unlink(tmp.c_str());
    throw Error("Could not write " + path + ": " + std::strerror(savedErrno));
  }
  return tmp;
}

} // namespace

// The folder must exist before writeTemp opens a file in it. On a failed rename the temporary file
// is removed and the sweep is skipped.
void writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dir = dirName(path);
  ensureDir(dir);
  const std::string tmp = writeTemp(path, content, mode);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw Error("Could not write " + path + ": " + std::strerror(err));
  }
  removeStaleTemps(dir);
}

void appendLine(const std::string& path, std::string_view line, mode_t mode) {
  ensureDir(dirName(path));
  // With O_APPEND each write goes to the current end of the file; the newline is joined to the
  // record so both are passed to write together.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd) throw Error("Could not append to " + path + ": " + errnoText());
  std::string record(line);
  record.push_back('\n');
  // The descriptor is closed only after the message has read errno.
  if (!writeAll(fd.get(), record)) throw Error("Could not append to " + path + ": " + errnoText());
}

bool createExclusive(const std::string& path, std::string_view content, mode_t mode) {
  const std::string dir = dirName(path);
  ensureDir(dir);
  // The file appears whole or not at all: a crash between creating and writing it must not
  // leave an empty lock behind. link() fails when the name is taken, as O_EXCL does.
  const std::string tmp = writeTemp(path, content, mode);
  // The temporary name is unlinked on every outcome; after a successful link the content stays
  // reachable under path.
  const int rc = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  removeStaleTemps(dir);
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  // Only these codes mean the file system cannot make hard links; any other failure is thrown.
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS)
    throw Error("Could not create " + path + ": " + std::strerror(err));

  // A file system without hard links: create and write in place.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == EEXIST) return false;
    throw Error("Could not create " + path + ": " + errnoText());
  }
  const bool ok = writeAll(fd.get(), content);
  const int savedErrno = errno;
  fd.reset();
  if (!ok) {
    ::unlink(path.c_str());
    throw Error("Could not write " + path + ": " + std::strerror(savedErrno));
  }
  return true;
}

// Because of lstat, a link to a folder is unlinked and never entered. Failures are ignored, so a
// folder that still holds an entry simply stays.
void removeTree(const std::string& path) noexcept {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // The names are read whole first: removing entries while the folder is read may skip some.
    for (const auto& name : listDirectoryNames(path))
      removeTree(joinPath(path, name));
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

bool removeFile(const std::string& path) noexcept {
  return ::unlink(path.c_str()) == 0;
}

// mkdtemp fills in the X's in place, hence the writable, NUL-terminated copy.
std::string makePrivateTempDir(std::string_view prefix) {
  std::string base = "/tmp";
  if (auto t = envNonEmpty("TMPDIR")) base = *t;
  std::string templ = joinPath(base, std::string(prefix) + "XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw Error("Could not create a temporary directory: " + errnoText());
  return std::string(buf.data());
}

// 'a' and 'b' give 'a/b'; a second part starting with '/' replaces the first, so 'a' and '/b' give
// '/b'.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

// Trailing slashes are dropped first: 'a/b/' gives 'a', 'x' gives '.', and '/x' gives '/'.
std::string dirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const size_t pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  if (pos == 0) return "/";
  return std::string(path.substr(0, pos));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  const size_t pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

// A result that is not absolute is put under the working directory, then rebuilt part by part: '.'
// and empty parts are dropped, and '..' pops one part but stops at the root. Example: base '/x/y'
// with path '../z/./w' gives '/x/z/w'.
std::string resolvePath(std::string_view base, std::string_view path) {
  std::string joined = (!path.empty() && path.front() == '/') ? std::string(path) : joinPath(base, path);
  if (joined.empty() || joined.front() != '/') joined = joinPath(currentDir(), joined);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= joined.size()) {
    size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts)
    out += "/" + p;
  return out.empty() ? "/" : out;
}

// Doubles the buffer while getcwd reports ERANGE; any other failure gives '/'.
std::string currentDir() {
  std::vector<char> buf(4096);
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

// When HOME is unset or empty, falls back to the password entry of the real user id, then to '/'.
std::string homeDir() {
  if (auto h = envNonEmpty("HOME")) return *h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string userDataDirFromEnvironment() {
  if (auto home = envNonEmpty("FERNWHISK_HOME")) return resolvePath(currentDir(), *home);
  return joinPath(homeDir(), ".fernwhisk");
}

// Computed once per process. readlink adds no NUL, so its returned length sizes the string;
// '/opt/t/bin/x' gives '/opt/t'.
std::string installRoot() {
  static const std::string root = [] {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return currentDir();
    const std::string exe(buf.data(), static_cast<size_t>(n));
    return dirName(dirName(exe));
  }();
  return root;
}

std::string shippedPath(std::string_view relative) {
  return joinPath(installRoot(), relative);
}

std::optional<std::string> envVar(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> envNonEmpty(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

} // namespace tovo
