#pragma once

#include "config/config.hpp"
#include "core/json.hpp"
#include "forecast/usage_record.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::forecast {

// Limits when the caller passes none: the app-server read, then the web completion.
inline constexpr std::int64_t APP_SERVER_USAGE_TIMEOUT_MS = 5000;
inline constexpr std::int64_t WEB_USAGE_TIMEOUT_MS = 3500;
inline constexpr const char* DEFAULT_CODEX_USAGE_URL = "https://chatgpt.com/backend-api/codex/usage";

struct UsageReadOptions {
  std::optional<std::int64_t> timeoutMs; // applied to each of the two reads separately
  std::optional<std::string> authPath;   // the Codex credential file, overriding the lookup
};

// The provider's live usage as one usage record. Never fails: a failed read gives a record
// with `available` unset (null) and an `error` (or `fallbackError`).
UsageRecord readProviderUsage(const config::Config& config, const UsageReadOptions& options = {});
// App-server read, completed from the web endpoint when it lacks the 5-hour window.
UsageRecord readCodexUsage(const std::string& program, const UsageReadOptions& options = {});
// `<program> app-server` over newline-delimited JSON-RPC; a failure gives the failure record.
UsageRecord readCodexAppServerUsage(const std::string& program,
                                    std::int64_t timeoutMs = APP_SERVER_USAGE_TIMEOUT_MS);
// The ChatGPT web usage endpoint. Throws tovo::Error with the failure text. The access token is
// used in the one Authorization header and nowhere else.
UsageRecord readCodexWebUsage(const UsageReadOptions& options = {});

// The allowance reads of one run through one `codex app-server`, kept between reads instead of
// started for each: its start-up costs a turn-sized share of the run's own time. A read gives
// exactly what readProviderUsage gives. A server that is gone or stops answering is dropped and
// the read is made on a fresh one, as a lone read would, so keeping it never makes a read worse.
// The server ends with close() or with this object; it holds no descriptor a child could inherit.
class UsageSession {
public:
  UsageSession();
  ~UsageSession();
  UsageSession(const UsageSession&) = delete;
  UsageSession& operator=(const UsageSession&) = delete;

  // Starts the server for a later read, so that its start-up runs beside the caller's own work.
  // Asks nothing about the allowance. Nothing happens for a provider without an app-server.
  void prepare(const config::Config& config);
  // readProviderUsage through the kept server.
  UsageRecord read(const config::Config& config, const UsageReadOptions& options = {});
  // Ends the server (the termination signal, and SIGKILL for one that ignores it); a later read
  // starts another.
  void close();
  bool open() const { return m_server != nullptr; }

private:
  class Server;
  UsageRecord readAppServer(const std::string& program, std::int64_t timeoutMs);
  std::unique_ptr<Server> m_server;
};

// A usage reader a caller passes in instead of the live read: (config, time-out in ms) -> the
// usage record as JSON.
using UsageReader = std::function<Json(const config::Config& config, std::int64_t timeoutMs)>;
// The reader's record, or the provider's live usage when there is no reader (through `session`'s
// kept app-server when one is given).
UsageRecord readUsageThrough(const UsageReader& reader, const config::Config& config, std::int64_t timeoutMs,
                             UsageSession* session = nullptr);

// Raw answers into usage records.
// The JSON-RPC exchange of an allowance read with `codex app-server`, apart from the process:
// send `opening()`, then hand over each line the server prints. A step either has lines to
// send, or ends the read with the usage the server reported; the server's own error is thrown
// as an Error. Lines that are not replies to our requests are passed over.
class AppServerUsageDialogue {
public:
  struct Step {
    std::string send;                 // whole lines, each with its line end
    std::optional<UsageRecord> usage; // the read's result, once the server answered
  };
  static std::string opening();
  Step take(std::string_view line);
  // For a server kept after its answer: the request of one more read (under a new id), whose
  // answer take() then gives.
  std::string nextRead();

private:
  bool m_asked = false;
  int m_readId = 2;
};

UsageRecord normalizeCodexRateLimits(const Json& result);
UsageRecord normalizeCodexWebUsage(const Json& result);
// The app-server record completed with the web record's windows.
UsageRecord mergeCodexUsage(const UsageRecord& primary, const UsageRecord& secondary);

UsageRecord usageFailureRecord(const std::string& error);
UsageRecord unsupportedUsageRecord(const std::string& provider);

// "5-hour", "Weekly", "90-minute", "3-hour", "2-day" ... or "Usage window".
std::string windowLabel(std::optional<double> minutes);
// The measurable window with the least remaining percentage (the earlier on a tie), if any.
std::optional<UsageWindow> limitingWindowOf(const std::vector<UsageWindow>& windows);

// Reading provider values: a JSON number, or a text holding a decimal number.
std::optional<double> readUsageNumber(const Json& value);
// An epoch time in seconds (or milliseconds above 10^10) as ISO text.
std::optional<std::string> readEpochTime(const Json& value);

// {message (first 1600 characters), resetAt (ISO text or null)} of an agent's limit message.
Json parseUsageLimitMessage(const Json& message);
// The moment named by a free-text date and time (ISO 8601 or English with a month name), or
// nullopt when it names none or one already past.
std::optional<std::int64_t> parseLimitResetTime(std::string_view text);

} // namespace tovo::forecast
