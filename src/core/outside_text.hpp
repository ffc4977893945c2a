#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Text that came from outside (an agent, a provider, a usage service) printed among Tovo's own
// lines. A supervisor acts on the beginnings of those lines (its markers, the progress lines a
// page reads), so such text must never start one, and a terminal must not act on it.
namespace tovo {

// Text fit for a terminal line: invalid UTF-8 replaced, terminal escape sequences and control
// characters (bidirectional overrides included) dropped, every run of white space and line breaks
// one space, trimmed, and cut to `maxChars` characters ending in "…" (0: no cut).
std::string terminalSafeText(std::string_view text, std::size_t maxChars);

// Outside text for the rest of one printed line: cleaned as terminalSafeText, except that spaces
// and tabs are kept as they are; the line breaks between lines become one space. Text without
// line breaks, escapes or control characters comes back unchanged.
std::string oneLineText(std::string_view text);

// Outside text printed over several lines: each line cleaned as oneLineText, blank lines at either
// end dropped, and every line after the first begun with `indent` (a blank line stays empty), so
// the caller decides what comes before the first line and no line of the text starts a printed
// line.
std::string indentedText(std::string_view text, std::string_view indent);

} // namespace tovo
