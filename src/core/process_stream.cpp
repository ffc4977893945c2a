// Reading children's output: to completion, line by line with a callback, or as a
// request/response exchange.
#include "core/process.hpp"

#include "core/clock.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace tovo {

namespace {

// True when the last UTF-8 character of `text` lacks some of its bytes.
bool endsInsideCharacter(const std::string& text) {
  // Walks back over at most three continuation bytes (10xxxxxx) to the lead byte and compares the
  // bytes present with the count that lead announces. For example, a text ending in 0xE2 0x82
  // finds the lead 0xE2 one step back; it announces 3 bytes, only 2 are there, so the answer is
  // true. A run of continuation bytes with no lead counts as complete.
  if (text.empty()) return false;
  size_t start = text.size() - 1;
  size_t steps = 0;
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  const auto lead = static_cast<unsigned char>(text[start]);
  const size_t need = lead < 0x80           ? 1
                      : (lead >> 5) == 0x6  ? 2
                      : (lead >> 4) == 0xE  ? 3
                      : (lead >> 3) == 0x1E ? 4
                                            : 1;
  return text.size() - start < need;
}

// Drops the trailing continuation bytes and then their lead, so "ab" followed by 0xE2 0x82 becomes
// "ab". Text that already ends on a whole character is left as is.
void cutToCharacterBoundary(std::string& text) {
  if (!endsInsideCharacter(text)) return;
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
    text.pop_back();
  if (!text.empty()) text.pop_back();
}

// Again means retry after the next poll; Closed covers end-of-file and every other read error
// alike.
enum class ReadOutcome { Data, Again, Closed };

// A read of 0 bytes (end-of-file) falls through to Closed, as does any error other than EAGAIN or
// EINTR.
ReadOutcome readSome(int fd, char* buf, size_t size, ssize_t& got) {
  got = ::read(fd, buf, size);
  if (got > 0) return ReadOutcome::Data;
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return ReadOutcome::Again;
  return ReadOutcome::Closed;
}

} // namespace

// A limit of 0 is raised to 1, so every cut line keeps at least one byte.
LineSplitter::LineSplitter(size_t maxLineBytes) : m_max(std::max<size_t>(maxLineBytes, 1)) {}

// Each piece up to a newline is kept only up to m_max bytes, while m_length counts all of it. With
// m_max 4, "abcdef\n" hands on "abcd" with length 6. Input without a newline stays buffered until
// a later feed or finish.
void LineSplitter::feed(std::string_view bytes, const Sink& sink) {
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, nl);
    if (m_line.size() < m_max) m_line.append(piece.substr(0, m_max - m_line.size()));
    // Only a non-empty piece updates the flag, so a "\r" ending one chunk still counts when the
    // next chunk starts with "\n".
    if (!piece.empty()) m_endsInCr = piece.back() == '\r';
    m_length += piece.size();
    if (nl == std::string_view::npos) return;
    emit(sink);
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::finish(const Sink& sink) {
  if (m_length > 0) emit(sink);
}

// The "\r" is taken off the reported length, and off m_line only when m_line holds it. With m_max
// 4, "abc\r\n" gives "abc" with length 3. "abcd\r\n" keeps "abcd" with length 4, which is not a
// cut.
void LineSplitter::emit(const Sink& sink) {
  size_t length = m_length;
  if (m_endsInCr) {
    --length;
    if (m_line.size() > length) m_line.pop_back();
  }
  // Only a line that lost bytes is trimmed, so that a cut never leaves half a character behind.
  if (length > m_line.size()) cutToCharacterBoundary(m_line);
  // Reset before the call: a sink that throws leaves the splitter ready for the next line.
  std::string line = std::move(m_line);
  m_line.clear();
  m_length = 0;
  m_endsInCr = false;
  sink(line, length);
}

// Forces a stdin pipe when input is given and writes all of it before any output is read. Stdout
// and stderr are then drained together, in poll slices of at most one second when a timeout is
// set.
RunResult runProcess(const SpawnOptions& options, const RunOptions& run) {
  SpawnOptions opts = options;
  if (run.stdinData) opts.stdinMode = StdinMode::Pipe;
  Child child = Child::spawn(opts);
  RunResult result;
  if (run.stdinData) {
    // Small inputs only (arguments files, prompts); a child that stops reading gets EPIPE.
    child.writeStdin(*run.stdinData);
    child.closeStdin();
  }
  // The deadline is only read when timeoutMs is set, so 0 is never compared.
  const std::int64_t deadline = run.timeoutMs ? steadyMs() + *run.timeoutMs : 0;
  int outFd = child.stdoutFd();
  int errFd = child.stderrFd();
  char buf[65536];
  bool killed = false;
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    int waitMs = -1;
    if (run.timeoutMs) {
      const std::int64_t left = deadline - steadyMs();
      if (left <= 0) {
        result.timedOut = true;
        break;
      }
      waitMs = static_cast<int>(std::min<std::int64_t>(left, 1000));
    }
    const int pr = ::poll(fds, n, waitMs);
    if (pr < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const bool isOut = fds[i].fd == outFd;
      ssize_t r = 0;
      const ReadOutcome got = readSome(fds[i].fd, buf, sizeof buf, r);
      if (got == ReadOutcome::Data) {
        if (isOut) {
          result.out.append(buf, static_cast<size_t>(r));
          // The whole chunk that crossed the limit is kept, so `out` can exceed maxOutputBytes by
          // up to one buffer.
          if (result.out.size() > run.maxOutputBytes) {
            result.overflow = true;
            killed = true;
          }
        } else if (result.err.size() < run.maxErrorBytes) {
          // Stderr past the cap is read and thrown away, so the child never blocks on a full pipe.
          result.err.append(buf, std::min(static_cast<size_t>(r), run.maxErrorBytes - result.err.size()));
        }
      } else if (got == ReadOutcome::Closed) {
        (isOut ? outFd : errFd) = -1;
      }
    }
    if (killed) break;
  }
  // Child::signal reaches the whole group when the child leads one. wait() then reaps it.
  if (result.timedOut || killed) child.signal(SIGKILL);
  result.exitCode = child.wait();
  // A child that exited 0 still reports 1 after a timeout or an overflow; other codes are kept.
  if (result.timedOut || result.overflow) result.exitCode = result.exitCode == 0 ? 1 : result.exitCode;
  return result;
}

// Polls both pipes and the pidfd. After the process ends, reading goes on for afterExitDrainMs
// while a process it left behind may hold the pipes open. The loop ends when both pipes close or
// that window passes.
StreamResult streamOutput(Child& child, const StreamOptions& options) {
  StreamResult result;
  LineSplitter outLines(options.maxLineBytes);
  LineSplitter errLines(options.maxLineBytes);
  auto sinkFor = [&options](OutputStream stream) {
    return [&options, stream](std::string_view text, size_t length) {
      if (options.onLine) options.onLine(OutputLine{stream, text, length});
    };
  };
  const LineSplitter::Sink outSink = sinkFor(OutputStream::Stdout);
  const LineSplitter::Sink errSink = sinkFor(OutputStream::Stderr);
  auto cancelled = [&options] { return options.cancel && options.cancel->load(); };

  int outFd = child.stdoutFd();
  int errFd = child.stderrFd();
  const int exitFd = child.exitFd();
  bool ended = false;
  std::int64_t drainUntil = 0;
  char buf[65536];
  while ((outFd >= 0 || errFd >= 0) && !(ended && steadyMs() >= drainUntil)) {
    if (cancelled()) {
      result.cancelled = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    const nfds_t outAt = n;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    const nfds_t errAt = n;
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    const nfds_t exitAt = n;
    if (!ended && exitFd >= 0) fds[n++] = {exitFd, POLLIN, 0};
    // With a cancel flag, the poll wakes every 50 ms to check it. Once the process has ended, each
    // wait is bounded by what is left of the drain window.
    int waitMs = options.cancel ? 50 : -1;
    if (ended) waitMs = static_cast<int>(std::clamp<std::int64_t>(drainUntil - steadyMs(), 0, 50));
    const int pr = ::poll(fds, n, waitMs);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // exitAt equals n when the pidfd was not added, hence the bound check.
    if (!ended && exitFd >= 0 && exitAt < n && fds[exitAt].revents) {
      ended = true;
      drainUntil = steadyMs() + options.afterExitDrainMs;
    }
    for (auto [fd, at, lines, sink] :
         {std::tuple{&outFd, outAt, &outLines, &outSink}, std::tuple{&errFd, errAt, &errLines, &errSink}}) {
      // When stdout is closed, outAt and errAt are both 0 and fds[0] is stderr; comparing the
      // descriptor keeps a stream from reading the other's slot.
      if (*fd < 0 || at >= n || fds[at].fd != *fd) continue;
      if (!(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = 0;
      const ReadOutcome outcome = readSome(*fd, buf, sizeof buf, got);
      if (outcome == ReadOutcome::Data)
        lines->feed(std::string_view(buf, static_cast<size_t>(got)), *sink);
      else if (outcome == ReadOutcome::Closed)
        *fd = -1;
      if (cancelled()) break;
    }
  }
  // On cancel, unfinished last lines are dropped and the child is terminated rather than waited
  // for.
  if (result.cancelled) {
    result.exitCode = child.terminate(options.cancelGraceMs);
    return result;
  }
  outLines.finish(outSink);
  errLines.finish(errSink);
  result.exitCode = child.wait();
  return result;
}

StreamResult runStreaming(const SpawnOptions& spawn, const StreamOptions& options) {
  Child child = Child::spawn(spawn);
  return streamOutput(child, options);
}

// Stderr beyond m_max bytes is discarded.
void LineReader::keepStderr(const char* data, size_t n) {
  if (m_err.size() < m_max) m_err.append(data, std::min(n, m_max - m_err.size()));
}

// First drains stderr until it closes or the deadline passes; then checks for the exit status
// every 10 ms up to the same deadline.
std::optional<int> LineReader::finish(std::int64_t deadline) {
  char buf[8192];
  while (m_child.stderrFd() >= 0 && steadyMs() < deadline) {
    pollfd p{m_child.stderrFd(), POLLIN, 0};
    // The wait is at least 1 ms and at most 200 ms, so the deadline is re-checked often.
    const int waitMs = static_cast<int>(std::clamp<std::int64_t>(deadline - steadyMs(), 1, 200));
    if (::poll(&p, 1, waitMs) <= 0) continue;
    ssize_t got = 0;
    const ReadOutcome outcome = readSome(m_child.stderrFd(), buf, sizeof buf, got);
    if (outcome == ReadOutcome::Data)
      keepStderr(buf, static_cast<size_t>(got));
    else if (outcome == ReadOutcome::Closed)
      m_child.closeStderr();
  }
  std::optional<int> status;
  while (!(status = m_child.tryWait()) && steadyMs() < deadline)
    ::poll(nullptr, 0, 10);
  return status;
}

// Queued lines come out before any new read, since one read can complete several lines.
std::optional<std::string> LineReader::readLine(std::int64_t deadline) {
  m_timedOut = false;
  // The whole length is ignored, so a cut line comes back with only its first maxLineBytes.
  const LineSplitter::Sink collect = [this](std::string_view text, size_t) { m_ready.emplace_back(text); };
  char buf[65536];
  while (true) {
    if (!m_ready.empty()) {
      std::string line = std::move(m_ready.front());
      m_ready.pop_front();
      return line;
    }
    if (m_eof) {
      // After finish the splitter is empty, so the next pass returns nullopt.
      m_split.finish(collect);
      if (m_ready.empty()) return std::nullopt;
      continue;
    }
    const std::int64_t left = deadline - steadyMs();
    if (left <= 0) {
      m_timedOut = true;
      return std::nullopt;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {m_child.stdoutFd(), POLLIN, 0};
    if (m_child.stderrFd() >= 0) fds[n++] = {m_child.stderrFd(), POLLIN, 0};
    const int pr = ::poll(fds, n, static_cast<int>(std::min<std::int64_t>(left, 1000)));
    // Any poll failure other than EINTR is treated as end of output.
    if (pr < 0 && errno != EINTR) {
      m_eof = true;
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Stdout is always put in slot 0, so the index tells the streams apart.
      const bool isOut = i == 0;
      ssize_t got = 0;
      const ReadOutcome outcome = readSome(fds[i].fd, buf, sizeof buf, got);
      if (outcome == ReadOutcome::Data) {
        if (isOut)
          m_split.feed(std::string_view(buf, static_cast<size_t>(got)), collect);
        else
          keepStderr(buf, static_cast<size_t>(got));
      } else if (outcome == ReadOutcome::Closed) {
        if (isOut)
          m_eof = true;
        else
          m_child.closeStderr();
      }
    }
  }
}

} // namespace tovo
