#pragma once

#include "core/json.hpp"
#include "records/project_folder.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::records {

// The project's append-only run ledger (`.fernwhisk/ledger.jsonl`), bound to one run.
// Every entry is one compact JSON line beginning with `at` and `runId`.
class Ledger {
public:
  // Creates the file's folder (with parents) so the first add cannot fail on it.
  Ledger(std::string path, std::string runId);
  // A run's ledger inside its project folder: no add creates that folder again, and an add
  // after the folder was deleted or replaced fails with "Project folder not found: <path>".
  Ledger(std::string path, std::string runId, ProjectFolder folder);

  const std::string& path() const { return m_path; }
  const std::string& runId() const { return m_runId; }

  // Appends {at, runId, ...entry} as one line. Null members of `entry` are written as null;
  // members the caller leaves out stay out of the line.
  void add(const Json& entry) const;
  // Appends a typed entry (records/ledger_entry.hpp) the same way.
  template <typename Entry> void add(const Entry& entry) const { add(entry.toJson()); }
  // Every entry of the file, of all runs, in file order; empty when the file does not exist.
  // A line cut short at the very end of the file (a writer that died mid-append) is skipped;
  // a malformed line anywhere else fails, naming the file and the line.
  std::vector<Json> read() const;
  // The entries of read() that belong to this ledger's run.
  std::vector<Json> readCurrent() const;

private:
  std::string m_path;
  std::string m_runId;
  std::optional<ProjectFolder> m_folder;
};

// Appends whole lines (each ending in a newline) to a JSON-lines file as the ledger appends: in
// one write, under an exclusive lock, after cutting off a last line a dead writer left unfinished
// (or ending it, when it is a whole record). The file's folder must exist.
void appendJsonLines(const std::string& path, std::string_view lines);

// Reads a ledger file the way Ledger::read does (for readers that are not bound to one run).
std::vector<Json> readLedgerFile(const std::string& path);
// Streams a ledger file entry by entry in file order, holding one line at a time, with the rules
// of readLedgerFile: a missing file has no entries, a torn last line is skipped, a malformed line
// elsewhere fails with "JSON parse error on line <n> of <path>: <why>". Invalid UTF-8 inside a
// line is replaced, not refused.
void forEachLedgerEntry(const std::string& path, const std::function<void(Json& entry)>& visit);

} // namespace tovo::records
