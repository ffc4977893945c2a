// Reading children's output line by line: the splitter, the blocking loop and an event loop.
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

using namespace tovo;
using tovo::test::TempDir;

namespace {

// One reported line: the text the splitter kept, and the length of the whole line before any cut.
// A cut line therefore looks like {"1234", 9}.
struct Seen {
  std::string text;
  size_t length;
  // This equality and the printer below let EXPECT_EQ compare vectors of Seen and print both sides
  // when a case fails.
  bool operator==(const Seen& o) const { return text == o.text && length == o.length; }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{\"" << s.text << "\", " << s.length << "}";
}

// Feeds the chunks in order into one splitter with the given cap, then calls finish so an
// unfinished last line is reported too. Each view passed to the sink is copied into an owned
// string before it is stored.
std::vector<Seen> split(const std::vector<std::string>& chunks, size_t cap) {
  std::vector<Seen> out;
  LineSplitter splitter(cap);
  const LineSplitter::Sink sink = [&](std::string_view text, size_t length) {
    out.push_back({std::string(text), length});
  };
  for (const auto& c : chunks)
    splitter.feed(c, sink);
  splitter.finish(sink);
  return out;
}

} // namespace

// Each case runs through split. In the cap-4 case "123456789" keeps its first 4 bytes and reports
// length 9, and the rest of that line is dropped rather than reported as a second line.
TEST(LineSplitter, SplitsJoinsAndCutsLines) {
  // With cap 5, "a"+euro+euro (7 bytes) would be cut inside the second euro, so the text falls
  // back to the 4 bytes "a"+euro while the length stays 7. With cap 4, "a"+euro+"b" is cut exactly
  // after the euro, which is kept, and the length is 5.
  const std::string euro = "\xE2\x82\xAC"; // three bytes
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    size_t cap;
    std::vector<Seen> lines;
  } cases[] = {
      {"lines split across chunks", {"ab", "c\nd", "e\n"}, 100, {{"abc", 3}, {"de", 2}}},
      {"crlf ends drop the cr, even split from its newline",
       {"a\r\nb\r", "\nc\rd\n"},
       100,
       {{"a", 1}, {"b", 1}, {"c\rd", 3}}},
      {"empty lines are lines", {"\n\nx\n"}, 100, {{"", 0}, {"", 0}, {"x", 1}}},
      {"unfinished last line comes at the end", {"a\nrest"}, 100, {{"a", 1}, {"rest", 4}}},
      {"a long line is cut once and keeps its length", {"12345", "6789\nok\n"}, 4, {{"1234", 9}, {"ok", 2}}},
      {"a line exactly at the cap is whole, its cr included", {"1234\r\n"}, 4, {{"1234", 4}}},
      {"a cut never splits a character", {"a" + euro + euro + "\n"}, 5, {{"a" + euro, 7}}},
      {"a cut right after a whole character keeps it", {"a" + euro + "b\n"}, 4, {{"a" + euro, 5}}},
  };
  // The case name is printed with a failure so the failing row can be found.
  for (const auto& c : cases)
    EXPECT_EQ(split(c.chunks, c.cap), c.lines) << c.name;
}

TEST(ProcessStream, DeliversBothStreamsLineByLineWithBoundedLines) {
  std::vector<std::pair<OutputStream, Seen>> seen;
  StreamOptions stream;
  stream.maxLineBytes = 64 * 1024;
  // Only the first 8 bytes of each text are kept, but the full length is. The 10,000,000-byte line
  // is therefore checked as {"xxxxxxxx", 10000000}, though the 64 KiB cap is far below its size.
  stream.onLine = [&](const OutputLine& line) {
    seen.push_back({line.stream, {std::string(line.text.substr(0, 8)), line.length}});
  };
  // Ten megabytes without a line break between two short lines, and unfinished last lines.
  const StreamResult r =
      runStreaming(commandLine({"sh", "-c",
                                "echo first; echo warn >&2; head -c 10000000 /dev/zero | tr '\\0' x; echo; "
                                "echo last; printf tail-err >&2; printf tail-out; exit 4"}),
                   stream);
  EXPECT_EQ(r.exitCode, 4);
  EXPECT_FALSE(r.cancelled);
  // The stdout tail comes before the stderr tail even though the script prints the stderr one
  // first. Unfinished last lines are only delivered at the end.
  const std::vector<std::pair<OutputStream, Seen>> expected = {
      {OutputStream::Stdout, {"first", 5}},    {OutputStream::Stdout, {"xxxxxxxx", 10000000}},
      {OutputStream::Stdout, {"last", 4}},     {OutputStream::Stdout, {"tail-out", 8}},
      {OutputStream::Stderr, {"tail-err", 8}},
  };
  // Where "warn" lands among the stdout lines depends on scheduling, so it is taken out before the
  // ordered comparison and only counted afterwards.
  std::vector<std::pair<OutputStream, Seen>> withoutWarn;
  for (const auto& s : seen)
    if (s.second.text != "warn") withoutWarn.push_back(s);
  EXPECT_EQ(withoutWarn, expected);
  EXPECT_EQ(seen.size(), expected.size() + 1) << "the stderr line arrives too";
}

TEST(ProcessStream, LinesArriveWhileTheChildRunsAndCancelEndsIt) {
  TempDir dir;
  // The script looks for this file every 0.02 s, up to 500 times (about 10 s). It exits 3 without
  // "reply" if the file never appears.
  const std::string flag = dir.file("flag");
  // The child only goes on once the caller has seen its first line: a stream that held lines
  // back until the end would never see "reply".
  const std::string script = "echo ready; i=0; while [ ! -e '" + flag +
                             "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; "
                             "[ -e '" +
                             flag + "' ] || exit 3; echo reply; sleep 1000";
  std::vector<std::string> lines;
  std::atomic<bool> cancel{false};
  StreamOptions stream;
  stream.cancel = &cancel;
  stream.cancelGraceMs = 5000;
  stream.onLine = [&](const OutputLine& line) {
    lines.emplace_back(line.text);
    // Writing the flag from inside the callback is what lets the child go on. That only works if
    // "ready" is delivered while the child is still running.
    if (line.text == "ready") writeFileAtomic(flag, "");
    // Setting cancel on "reply" is the only way the run ends before sleep 1000 does. A cancelled
    // run is expected to report exit code 1.
    if (line.text == "reply") cancel = true;
  };
  SpawnOptions opts = commandLine({"sh", "-c", script});
  opts.newProcessGroup = true;
  const StreamResult r = runStreaming(opts, stream);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"ready", "reply"}));
}

// The way an event loop drives a child: poll its non-blocking pipes and its exit descriptor,
// split what arrives, and take the status once the exit descriptor is readable.
TEST(ProcessStream, AnEventLoopCanDriveTheDescriptors) {
  // Exit 5 and the unfinished "three" on stdout give the loop a status to take, two streams to
  // drain and a tail to flush.
  Child child = Child::spawn(commandLine({"sh", "-c", "echo one; echo two >&2; printf three; exit 5"}));
  ASSERT_GE(child.exitFd(), 0);
  LineSplitter outLines(1024), errLines(1024);
  std::vector<std::string> got;
  const LineSplitter::Sink sink = [&](std::string_view text, size_t) { got.emplace_back(text); };
  // The test takes both pipe ends from the child and closes each one itself on end of file. A
  // value of -1 marks a closed pipe.
  int fds[2] = {child.releaseStdout(), child.releaseStderr()};
  std::optional<int> status;
  char buf[4096];
  const std::int64_t deadline = steadyMs() + 10000;
  // Loop until both pipes have reached end of file and the status is known, or until 10 s pass.
  while ((fds[0] >= 0 || fds[1] >= 0 || !status) && steadyMs() < deadline) {
    // poll skips entries whose descriptor is negative. Closed pipes, and the exit descriptor once
    // the status is known, drop out without changing the array.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {status ? -1 : child.exitFd(), POLLIN, 0}};
    ASSERT_GE(::poll(p, 3, 1000), 0);
    for (int i = 0; i < 2; ++i) {
      // Any revents, POLLHUP included, leads to a read. A read of 0 means end of file.
      if (fds[i] < 0 || !p[i].revents) continue;
      const ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? outLines : errLines).feed(std::string_view(buf, static_cast<size_t>(n)), sink);
      } else if (n == 0) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    // The exit descriptor can become readable before the pipes are drained, so reading continues
    // after the status is taken.
    if (p[2].revents) {
      status = child.tryWait();
      EXPECT_TRUE(status.has_value()) << "readable exit descriptor: the child has ended";
    }
  }
  // finish flushes "three", which had no newline.
  outLines.finish(sink);
  errLines.finish(sink);
  EXPECT_EQ(status, 5);
  // Sorted because the order between stdout and stderr lines is not fixed.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "three", "two"}));
}
