#include "agents/progress.hpp"

#include "core/json.hpp"
#include "core/text.hpp"

namespace tovo::agents {

namespace {

constexpr std::size_t PROGRESS_TEXT_CHARS = 100;
const std::string INDENT = "    · ";

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Controls a terminal acts on, and the marks that reorder or hide text around them.
bool isControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200B || (c >= 0x200E && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// The index just past an escape sequence that starts at `i` (ESC or a C1 introducer).
std::size_t skipEscape(const std::u32string& s, std::size_t i) {
  char32_t kind = s[i];
  ++i;
  if (kind == 0x1B) {
    if (i >= s.size()) return i;
    const char32_t next = s[i];
    if (next == '[') {
      kind = 0x9B;
    } else if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') {
      kind = 0x9D; // a string ended by BEL or ST
    } else {
      return i + 1; // a two-character sequence
    }
    ++i;
  }
  if (kind == 0x9B) {
    while (i < s.size() && !(s[i] >= 0x40 && s[i] <= 0x7E))
      ++i;
    return i < s.size() ? i + 1 : i;
  }
  if (kind == 0x9D || kind == 0x90 || kind == 0x98 || kind == 0x9E || kind == 0x9F) {
    while (i < s.size()) {
      if (s[i] == 0x07 || s[i] == 0x9C) return i + 1;
      if (s[i] == 0x1B && i + 1 < s.size() && s[i + 1] == '\\') return i + 2;
      ++i;
    }
    return i;
  }
  return i;
}

std::string firstString(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& v = memberOr(object, key);
    if (v.is_string() && !trim(v.get<std::string>()).empty()) return v.get<std::string>();
  }
  return "";
}

void codexLines(const Json& event, std::vector<std::string>& out) {
  const std::string type = stringOr(event, "type");
  const Json& item = memberOr(event, "item");
  const std::string itemType = stringOr(item, "type");
  if (type == "item.started" && itemType == "command_execution") {
    const std::string command = terminalSafeText(stringOr(item, "command"), PROGRESS_TEXT_CHARS);
    if (!command.empty()) out.push_back(INDENT + "running: " + command);
  } else if (type == "item.completed" && itemType == "file_change" && stringOr(item, "status") != "failed") {
    std::vector<std::string> paths;
    const Json& changes = memberOr(item, "changes");
    if (changes.is_array())
      for (const Json& c : changes)
        if (std::string path = stringOr(c, "path"); !path.empty()) paths.push_back(std::move(path));
    const std::string text = terminalSafeText(join(paths, ", "), PROGRESS_TEXT_CHARS);
    if (!text.empty()) out.push_back(INDENT + "changed: " + text);
  }
}

void claudeLines(const Json& event, std::vector<std::string>& out) {
  const Json& content = memberOr(memberOr(event, "message"), "content");
  if (!content.is_array()) return;
  for (const Json& block : content) {
    if (stringOr(block, "type") != "tool_use") continue;
    const std::string name = terminalSafeText(stringOr(block, "name"), 40);
    if (name.empty()) continue;
    const std::string input = terminalSafeText(
        firstString(memberOr(block, "input"), {"command", "file_path", "notebook_path", "path", "pattern",
                                               "url", "query", "description"}),
        PROGRESS_TEXT_CHARS);
    out.push_back(INDENT + name + (input.empty() ? "" : ": " + input));
  }
}

} // namespace

std::string terminalSafeText(std::string_view text, std::size_t maxChars) {
  const std::u32string in = decodeUtf8(text);
  std::u32string kept;
  bool pendingSpace = false;
  for (std::size_t i = 0; i < in.size();) {
    const char32_t c = in[i];
    if (c == 0x1B || c == 0x9B || c == 0x9D || c == 0x90 || c == 0x98 || c == 0x9E || c == 0x9F) {
      i = skipEscape(in, i);
      continue;
    }
    ++i;
    if (isSpace(c)) {
      pendingSpace = !kept.empty();
      continue;
    }
    if (isControl(c)) continue;
    if (pendingSpace) kept.push_back(' ');
    pendingSpace = false;
    kept.push_back(c);
  }
  if (maxChars > 0 && kept.size() > maxChars) {
    kept.resize(maxChars - 1);
    while (!kept.empty() && kept.back() == ' ')
      kept.pop_back();
    kept.push_back(U'…');
  }
  return encodeUtf8(kept);
}

std::vector<std::string> agentProgressLines(std::string_view eventLine) {
  std::vector<std::string> out;
  // Most lines (messages, command output, usage) are none of these: skip parsing them.
  if (!contains(eventLine, "\"item.started\"") && !contains(eventLine, "\"file_change\"") &&
      !contains(eventLine, "\"tool_use\""))
    return out;
  const auto event = parseJsonText(eventLine);
  if (!event || !event->is_object()) return out;
  if (stringOr(*event, "type") == "assistant")
    claudeLines(*event, out);
  else
    codexLines(*event, out);
  return out;
}

} // namespace tovo::agents
