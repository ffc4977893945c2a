#pragma once

#include <stdexcept>
#include <string>

namespace tovo {

// The one exception type. The message is the product's fixed text; `code` is set only where the
// product names one (for example "TOVO_ALREADY_EXECUTING").
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& message, std::string code = {})
      : std::runtime_error(message), m_code(std::move(code)) {}
  const std::string& code() const noexcept { return m_code; }

private:
  std::string m_code;
};

} // namespace tovo
