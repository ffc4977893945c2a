/*
 * Tests how single lines from a Codex or Claude JSON event stream become indented progress lines,
 * and how text taken from agents is made harmless for a terminal and cut to a width.
 * agentProgressLines yields lines only for notable events. terminalSafeText is the filter every
 * shown piece of event text goes through.
 */
#include "agents/progress.hpp"
#include "core/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovo::agents {
namespace {

using Lines = std::vector<std::string>;

// Only starting commands, completed successful file changes and Claude tool uses yield lines. A
// finished command, a failed patch, messages, reasoning, usage, tool results and non-JSON text
// yield none, even when their text contains event-type words.
TEST(AgentProgress, NotableEventsOnly) {
  // The prefix "/bin/bash -lc 'pytest -q " is 25 characters. 25 plus 74 x's plus "…" makes 100,
  // the same width terminalSafeText is given in the next test, with the ellipsis counted in the
  // width.
  const std::string longCommand = "/bin/bash -lc 'pytest -q " + std::string(200, 'x') + "'";
  struct Case {
    const char* name;
    std::string event;
    Lines lines;
  } cases[] = {
      {"codex command starting",
       R"({"type":"item.started","item":{"id":"item_0","type":"command_execution","command":"/bin/bash -lc 'npm test'","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
       {"    · running: /bin/bash -lc 'npm test'"}},
      {"codex command finished: already announced",
       R"({"type":"item.completed","item":{"id":"item_0","type":"command_execution","command":"npm test","aggregated_output":"ok\n","exit_code":0,"status":"completed"}})",
       {}},
      {"codex command on several lines, cut to one",
       R"({"type":"item.started","item":{"type":"command_execution","command":"cat <<'EOF' > a.txt\nhello\n\tworld\nEOF"}})",
       {"    · running: cat <<'EOF' > a.txt hello world EOF"}},
      {"codex long command",
       R"({"type":"item.started","item":{"type":"command_execution","command":")" + longCommand + R"("}})",
       {"    · running: /bin/bash -lc 'pytest -q " + std::string(74, 'x') + "…"}},
      {"codex file changes",
       R"({"type":"item.completed","item":{"id":"item_3","type":"file_change","changes":[{"path":"src/calc.py","kind":"update"},{"path":"tests/test_calc.py","kind":"add"}],"status":"completed"}})",
       {"    · changed: src/calc.py, tests/test_calc.py"}},
      {"codex failed patch",
       R"({"type":"item.completed","item":{"type":"file_change","changes":[{"path":"a.py","kind":"update"}],"status":"failed"}})",
       {}},
      {"codex agent message",
       R"({"type":"item.completed","item":{"type":"agent_message","text":"item.started tool_use"}})",
       {}},
      {"codex reasoning", R"({"type":"item.started","item":{"type":"reasoning","text":"thinking"}})", {}},
      {"codex usage", R"({"type":"turn.completed","usage":{"input_tokens":1}})", {}},
      {"claude tool uses",
       R"({"type":"assistant","message":{"id":"m1","content":[{"type":"text","text":"Let me look"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"npm test","description":"Run the tests"}},{"type":"tool_use","id":"t2","name":"Edit","input":{"file_path":"/p/src/a.ts","old_string":"x","new_string":"y"}},{"type":"tool_use","id":"t3","name":"TodoWrite","input":{"todos":[]}}]}})",
       {"    · Bash: npm test", "    · Edit: /p/src/a.ts", "    · TodoWrite"}},
      {"claude text only",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"tool_use"}]}})",
       {}},
      {"claude tool result",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tool_use","content":"ok"}]}})",
       {}},
      {"not JSON", "item.started tool_use file_change", {}},
      {"plain text", "Reading additional input from stdin...", {}},
  };
  // The case name labels any failing row.
  for (const auto& c : cases)
    EXPECT_EQ(agentProgressLines(c.event), c.lines) << c.name;
}

// Escape sequences (CSI, OSC ended by BEL or ST, DCS, two-character, unfinished or trailing) and
// the C1 CSI introducer are removed whole. Bidirectional controls are dropped. Invalid UTF-8
// becomes U+FFFD. Line breaks and tabs collapse into single spaces with the ends trimmed. Ordinary
// non-ASCII text passes through untouched.
TEST(AgentProgress, AgentTextNeverControlsTheTerminal) {
  struct Case {
    const char* name;
    std::string text;
    std::string safe;
  } cases[] = {
      {"colour", "\x1b[31mred\x1b[0m text", "red text"},
      {"cursor movement and clearing", "a\x1b[2J\x1b[1;1Hb\x1b[K", "ab"},
      {"window title (OSC ended by BEL)", "x\x1b]0;owned\x07y", "xy"},
      {"hyperlink (OSC ended by ST)", "\x1b]8;;http://e.test\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},
      {"two-character escape",
       "a\x1b"
       "cb",
       "ab"},
      {"escape at the end", "a\x1b", "a"},
      {"unfinished sequence", "a\x1b[12", "a"},
      {"C1 introducer",
       "a\xc2\x9b"
       "31mb",
       "ab"},
      {"bell, backspace, carriage return, delete", "a\x07\x08\rb\x7f", "a b"},
      {"bidirectional override",
       "abc\xe2\x80\xae"
       "def\xe2\x81\xa6",
       "abcdef"},
      {"line breaks and tabs", "  one\n\ttwo\r\n  three  ", "one two three"},
      {"invalid UTF-8",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"kept as it is", "pytest -q tests/test_ü.py", "pytest -q tests/test_ü.py"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(terminalSafeText(c.text, 100), c.safe) << c.name;

  // The width includes the ellipsis: 8 characters at width 5 keep 4 plus "…". A space just before
  // the cut is not kept before the ellipsis.
  EXPECT_EQ(terminalSafeText("abcdefgh", 5), "abcd…");
  EXPECT_EQ(terminalSafeText("abc defgh", 5), "abc…");
  // Width counts characters, not bytes: the 7-character accented word fits width 7 exactly, while
  // one more character cuts it to 6 plus "…".
  EXPECT_EQ(terminalSafeText("ünïcödé", 7), "ünïcödé");
  EXPECT_EQ(terminalSafeText("ünïcödé!", 7), "ünïcöd…");

  // The same protection for every text taken from an event.
  EXPECT_EQ(
      agentProgressLines(
          R"({"type":"item.started","item":{"type":"command_execution","command":"echo \u001b]0;x\u0007hi\u001b[2J"}})"),
      Lines{"    · running: echo hi"});
  EXPECT_EQ(
      agentProgressLines(
          R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Ba\u001b[8msh","input":{"command":"ls\r\n\u001b[Arm -rf"}}]}})"),
      Lines{"    · Bash: ls rm -rf"});
}

} // namespace
} // namespace tovo::agents
