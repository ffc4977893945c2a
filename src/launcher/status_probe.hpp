#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::launcher {

inline constexpr int DEFAULT_PORT = 4783;
inline constexpr std::int64_t STATUS_TIMEOUT_MS = 700;
inline constexpr std::size_t STATUS_MAX_BODY = 1048576;
inline constexpr std::int64_t PORT_PROBE_TIMEOUT_MS = 300;

// The port a text names: decimal digits only, 1 to 65535.
std::optional<int> portNumber(std::string_view text);
// The local UI server's port: 4783, or TOVO_LAUNCHER_PORT when it holds a port number (lets
// tests run side by side without fighting over 4783).
int preferredPort();

struct LoopbackReply {
  int status = 0;
  std::string body; // at most the byte limit; longer bodies are cut there
};
class ChunkedBody;

// Reads one HTTP/1.1 reply as its bytes arrive: the status and at most `maxBody` bytes of the
// body, whether the body is sized, chunked or ends with the connection. A head that does not
// end within 64 KiB, a status line or length that does not parse, and a body cut short are
// Invalid.
class LoopbackReplyReader {
public:
  enum class State { NeedMore, Complete, Invalid };
  explicit LoopbackReplyReader(std::size_t maxBody);
  ~LoopbackReplyReader();
  LoopbackReplyReader(const LoopbackReplyReader&) = delete;
  LoopbackReplyReader& operator=(const LoopbackReplyReader&) = delete;

  State feed(std::string_view bytes);
  // The sender closed the connection.
  State endOfStream();
  // The reply, once Complete.
  const LoopbackReply& reply() const { return m_reply; }

private:
  bool readHead(std::string_view head);
  State readBody(bool ended);

  std::size_t m_maxBody;
  State m_state = State::NeedMore;
  bool m_headRead = false;
  std::string m_raw; // received and not yet taken into the reply
  std::optional<std::size_t> m_contentLength;
  std::unique_ptr<ChunkedBody> m_chunked;
  LoopbackReply m_reply;
};

// One HTTP/1.1 GET to 127.0.0.1:port, connection and whole reply within `timeoutMs`. Reads at
// most `maxBody` bytes of the body. Nothing on any transport failure or time-out. `headers` are
// whole header lines without their line end.
std::optional<LoopbackReply> loopbackGet(int port, const std::string& target, std::int64_t timeoutMs,
                                         std::size_t maxBody, const std::vector<std::string>& headers = {});

// The user's secret for the UI server's API, when its file holds one that can be trusted.
std::optional<std::string> userApiSecret();
// True when a local UI server of this version answers GET /api/status on the port, sent with
// the user's secret: status 200, a JSON object body whose "version" is this version and which
// has a "providers" member (null included). Another account's server refuses the secret (401)
// and is not ours.
bool tovoServerAlive(int port, const std::optional<std::string>& secret);
// The address that opens the page of the server on the port: with the secret, which the page
// turns into its cookie.
std::string pageAddress(int port, const std::optional<std::string>& secret);
// True when a TCP connection to 127.0.0.1:port succeeds within 300 ms.
bool portInUse(int port);

} // namespace tovo::launcher
