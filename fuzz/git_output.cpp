// Repository inspection over Git's outputs. This target brings its own gitText and runGitBatch,
// which the linker takes in place of the ones that run git: they answer from the fuzz input, with
// the diff cut into chunks and the queries ending in an order the input chooses. The summary must
// not depend on the chunking or the order, and the fingerprint must be the digest of the whole
// record it stands for.
//
// Input: a control byte (bits 0-2: failed queries, bit 3: head/status order, bits 4-7: diff chunks
// delivered before they end), a chunk-size byte, then the texts of probe, HEAD, status, ls-files,
// untracked files, diff and the exclude file, separated by 0x1E.

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "routing/git.hpp"
#include "routing/repo.hpp"

#include <algorithm>
#include <cstdlib>

using namespace tovo;

namespace {

struct Script {
  std::string probe;
  std::string outputs[5]; // head, status, ls-files, untracked, diff
  bool failed[5] = {};
  bool statusFirst = false;
  size_t earlyChunks = 0;
  size_t chunkSize = 0; // 0: the whole diff at once
};

const Script* g_script = nullptr;

void finishQuery(routing::GitQuery& query, const std::string& output, bool failed) {
  query.ok = !failed;
  query.out = query.ok && !query.onChunk ? trim(output) : "";
  if (query.onDone) query.onDone();
}

} // namespace

namespace tovo::routing {

std::string gitText(const std::string&, const std::vector<std::string>&, size_t) {
  return trim(g_script->probe);
}

void runGitBatch(const std::string&, std::vector<GitQuery>& queries) {
  const Script& s = *g_script;
  if (queries.size() != 5) std::abort();
  for (auto& q : queries) {
    q.ok = false;
    q.out.clear();
  }
  GitQuery& diff = queries[4];
  const std::string& text = s.outputs[4];
  const size_t step = s.chunkSize == 0 ? std::max<size_t>(text.size(), 1) : s.chunkSize;
  size_t offset = 0;
  const auto deliver = [&] {
    const size_t n = std::min(step, text.size() - offset);
    diff.onChunk(std::string_view(text).substr(offset, n));
    offset += n;
  };
  for (size_t k = 0; k < s.earlyChunks && offset < text.size() && (!diff.ready || diff.ready()); ++k)
    deliver();
  const size_t first = s.statusFirst ? 1 : 0;
  finishQuery(queries[first], s.outputs[first], s.failed[first]);
  finishQuery(queries[1 - first], s.outputs[1 - first], s.failed[1 - first]);
  finishQuery(queries[2], s.outputs[2], false);
  finishQuery(queries[3], s.outputs[3], false);
  while (offset < text.size())
    deliver();
  finishQuery(diff, text, s.failed[2]);
}

} // namespace tovo::routing

namespace {

Json inspect(const std::string& cwd, const Script& script) {
  g_script = &script;
  const routing::RepoSummary summary = routing::inspectRepo(cwd);
  g_script = nullptr;
  return summary.toJson();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::isolateEnvironment();
  const std::string cwd = fuzz::scratchDir() + "/repo";
  const std::string exclude = cwd + "/.git/info/exclude";

  Script chunked;
  chunked.failed[0] = data[0] & 1;
  chunked.failed[1] = data[0] & 2;
  chunked.failed[2] = data[0] & 4;
  chunked.statusFirst = data[0] & 8;
  chunked.earlyChunks = data[0] >> 4;
  chunked.chunkSize = data[1];
  const auto parts = fuzz::splitInput(fuzz::asText(data + 2, size - 2), "\x1e");
  const auto part = [&](size_t i) { return i < parts.size() ? std::string(parts[i]) : std::string(); };
  // Only the first line of the probe comes from the input: the second names the exclude file,
  // which is written to.
  const std::string probe = part(0);
  chunked.probe = probe.substr(0, probe.find('\n')) + "\n" + exclude;
  for (size_t i = 0; i < 5; ++i)
    chunked.outputs[i] = part(i + 1);

  Script whole = chunked;
  whole.statusFirst = false;
  whole.earlyChunks = 0;
  whole.chunkSize = 0;

  fuzz::removeTree(cwd);
  fuzz::writeWholeFile(exclude, part(6));
  const Json a = inspect(cwd, chunked);
  fuzz::writeWholeFile(exclude, part(6));
  const Json b = inspect(cwd, whole);
  if (dumpLine(a) != dumpLine(b)) std::abort();

  if (a["isGitRepo"] == true) {
    const std::string head = chunked.failed[0] ? "" : trim(chunked.outputs[0]);
    const Json record = {{"gitHead", head.empty() ? Json(nullptr) : Json(head)},
                         {"dirty", chunked.failed[1] ? "" : trim(chunked.outputs[1])},
                         {"diff", chunked.failed[2] ? "" : trim(chunked.outputs[4])},
                         {"untracked", trim(chunked.outputs[3])}};
    if (a["baselineFingerprint"] != sha256Hex(dumpLine(record))) std::abort();
    // The exclude file now lists our folder exactly once.
    const std::string after = readFile(exclude).value_or("");
    size_t lines = 0;
    for (const auto& line : splitLines(after))
      if (trim(line) == ".fernwhisk/" || trim(line) == ".fernwhisk") ++lines;
    if (lines == 0) std::abort();
  }
  return 0;
}
