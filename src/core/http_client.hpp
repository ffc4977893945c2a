#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovo {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::int64_t timeoutMs = 0; // whole exchange, body included; 0 = none
};

struct HttpResponse {
  long status = 0; // 0 when no response arrived
  std::string body;
  std::optional<std::string> error; // transport failure text (time-out, connection refused, ...)
};

// One blocking exchange. Never throws for network failures: they come back in `error`.
// Header values are sent as given and never logged.
HttpResponse httpRequest(const HttpRequest& request);

} // namespace tovo
