#include "records/ledger.hpp"

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovo::records {

namespace {

std::string errnoText() {
  return std::strerror(errno);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool readAt(int fd, std::string& out, off_t offset, size_t length) {
  out.assign(length, '\0');
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Offset just past the last newline before `size`, or 0 when the file holds none.
off_t startOfLastLine(int fd, off_t size) {
  constexpr off_t kChunk = 64 * 1024;
  std::string buf;
  off_t end = size;
  while (end > 0) {
    const off_t begin = end > kChunk ? end - kChunk : 0;
    if (!readAt(fd, buf, begin, static_cast<size_t>(end - begin))) return -1;
    const size_t nl = buf.rfind('\n');
    if (nl != std::string::npos) return begin + static_cast<off_t>(nl) + 1;
    end = begin;
  }
  return 0;
}

// A writer that died in the middle of an append leaves a last line without its newline. The
// next append must not glue its record onto that fragment (both lines would be lost to every
// reader), so a fragment that is not a whole record is cut off and a whole record that only
// lacks its newline gets one. Called with the file locked against other appenders.
void sealUnterminatedTail(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  std::string last;
  if (!readAt(fd, last, st.st_size - 1, 1) || last == "\n") return;
  const off_t start = startOfLastLine(fd, st.st_size);
  if (start < 0) throw Error("Could not append to " + path + ": " + errnoText());
  std::string tail;
  if (!readAt(fd, tail, start, static_cast<size_t>(st.st_size - start)))
    throw Error("Could not append to " + path + ": " + errnoText());
  const std::string trimmed = trim(tail);
  if (!trimmed.empty() && parseJsonText(trimmed)) {
    if (!writeAll(fd, "\n")) throw Error("Could not append to " + path + ": " + errnoText());
  } else if (::ftruncate(fd, start) != 0) {
    throw Error("Could not append to " + path + ": " + errnoText());
  }
}

} // namespace

Ledger::Ledger(std::string path, std::string runId) : m_path(std::move(path)), m_runId(std::move(runId)) {
  ensureDir(dirName(m_path));
}

Ledger::Ledger(std::string path, std::string runId, ProjectFolder folder)
    : m_path(std::move(path)), m_runId(std::move(runId)), m_folder(std::move(folder)) {
  m_folder->ensureDirInside(dirName(m_path));
}

void Ledger::add(const Json& entry) const {
  Json record = Json::object();
  record["at"] = nowIso();
  record["runId"] = m_runId;
  if (entry.is_object()) {
    for (auto it = entry.begin(); it != entry.end(); ++it) {
      // The ledger stamps these two itself; an entry cannot rewrite whose or when it is.
      if (it.key() == "at" || it.key() == "runId") continue;
      record[it.key()] = it.value();
    }
  }
  const std::string line = dumpLine(record) + "\n";

  if (m_folder)
    m_folder->ensureDirInside(dirName(m_path));
  else
    ensureDir(dirName(m_path));
  appendJsonLines(m_path, line);
}

void appendJsonLines(const std::string& path, std::string_view lines) {
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) throw Error("Could not append to " + path + ": " + errnoText());
  // Appenders take an exclusive lock only so that the tail check below never sees another
  // writer's line half-way; each record is still one write of whole lines.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) break;
  }
  sealUnterminatedTail(fd.get(), path);
  // The descriptor is closed only after the message has read errno.
  if (!writeAll(fd.get(), lines)) throw Error("Could not append to " + path + ": " + errnoText());
}

namespace {

// Where a line of the ledger failed to read: the reader names the line, not a byte offset
// inside it, so the line can be found and mended by hand.
std::string malformedLine(const std::string& path, std::size_t number, std::string why) {
  if (const std::size_t at = why.rfind(" at byte "); at != std::string::npos) why.erase(at);
  return "JSON parse error on line " + std::to_string(number) + " of " + path + ": " + why;
}

// One line of the ledger as a record; `last` marks a final line without its newline.
void visitLine(std::string_view raw, bool last, const std::string& path, std::size_t number,
               const std::function<void(Json&)>& visit) {
  std::string line = trim(raw);
  if (line.empty()) return;
  if (!isValidUtf8(line)) line = sanitizeUtf8(line);
  JsonParse parsed = parseJsonDetailed(line);
  if (!parsed.value) {
    // A final line that does not parse is a torn append, not a broken record.
    if (last) return;
    throw Error(malformedLine(path, number, parsed.error));
  }
  visit(*parsed.value);
}

} // namespace

void forEachLedgerEntry(const std::string& path, const std::function<void(Json& entry)>& visit) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    throw Error("Could not read " + path + ": " + errnoText());
  }
  constexpr size_t kChunk = 1 << 20;
  std::string pending;
  std::string chunk(kChunk, '\0');
  std::size_t number = 0; // of the line being read, from 1
  while (true) {
    const ssize_t n = ::read(fd.get(), chunk.data(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("Could not read " + path + ": " + errnoText());
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      pending.append(data);
      continue;
    }
    // The line that started in an earlier chunk.
    pending.append(data.substr(0, nl));
    visitLine(pending, false, path, ++number, visit);
    pending.clear();
    size_t start = nl + 1;
    while ((nl = data.find('\n', start)) != std::string_view::npos) {
      visitLine(data.substr(start, nl - start), false, path, ++number, visit);
      start = nl + 1;
    }
    pending.assign(data.substr(start));
  }
  visitLine(pending, true, path, ++number, visit);
}

std::vector<Json> readLedgerFile(const std::string& path) {
  std::vector<Json> entries;
  forEachLedgerEntry(path, [&](Json& entry) { entries.push_back(std::move(entry)); });
  return entries;
}

std::vector<Json> Ledger::read() const {
  return readLedgerFile(m_path);
}

std::vector<Json> Ledger::readCurrent() const {
  std::vector<Json> current;
  for (auto& entry : read()) {
    const Json& id = memberOr(entry, "runId");
    if (id.is_string() && id.get<std::string>() == m_runId) current.push_back(std::move(entry));
  }
  return current;
}

} // namespace tovo::records
