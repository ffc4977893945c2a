/*
 * Turns one raw agent event line into short indented progress lines for the terminal. Claude
 * "assistant" events give a line for each tool_use block. Any other event is read as a Codex event
 * and gives a line when a command starts or when a file change completes without failing. Every
 * shown text goes through terminalSafeText with a length cap.
 */
#include "agents/progress.hpp"

#include "core/json.hpp"
#include "core/outside_text.hpp"
#include "core/text.hpp"

namespace tovo::agents {

namespace {

constexpr std::size_t PROGRESS_TEXT_CHARS = 100;
const std::string INDENT = "    · ";

// Gives the first key whose value is a string that is not blank, untrimmed; "" when none
// qualifies.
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
    // The cap applies to the joined list as a whole, not to each path.
    const std::string text = terminalSafeText(join(paths, ", "), PROGRESS_TEXT_CHARS);
    if (!text.empty()) out.push_back(INDENT + "changed: " + text);
  }
}

void claudeLines(const Json& event, std::vector<std::string>& out) {
  const Json& content = memberOr(memberOr(event, "message"), "content");
  if (!content.is_array()) return;
  for (const Json& block : content) {
    if (stringOr(block, "type") != "tool_use") continue;
    // Blocks without a name are skipped. The input field is chosen by the order of the key list,
    // command first.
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

std::vector<std::string> agentProgressLines(std::string_view eventLine) {
  std::vector<std::string> out;
  // Most lines (messages, command output, usage) are none of these: skip parsing them.
  if (!contains(eventLine, "\"item.started\"") && !contains(eventLine, "\"file_change\"") &&
      !contains(eventLine, "\"tool_use\""))
    return out;
  const auto event = parseJsonText(eventLine);
  if (!event || !event->is_object()) return out;
  // Only the type "assistant" goes to the Claude reader; all other types take the Codex path,
  // which ignores what it does not recognise.
  if (stringOr(*event, "type") == "assistant")
    claudeLines(*event, out);
  else
    codexLines(*event, out);
  return out;
}

} // namespace tovo::agents
