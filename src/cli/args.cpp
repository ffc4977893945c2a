#include "cli/args.hpp"

#include "cli/command_help.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tovo::cli {

namespace {

// Number(text) as a browser reads it: surrounding blanks ignored, an empty text is 0, anything
// else that is not a decimal (or 0x/0o/0b) literal is NaN.
double toNumber(const std::string& raw) {
  const std::string t = trim(raw);
  if (t.empty()) return 0;
  if (t == "Infinity" || t == "+Infinity") return INFINITY;
  if (t == "-Infinity") return -INFINITY;
  if (t.size() > 2 && t[0] == '0' &&
      (t[1] == 'x' || t[1] == 'X' || t[1] == 'o' || t[1] == 'O' || t[1] == 'b' || t[1] == 'B')) {
    const int base = (t[1] == 'x' || t[1] == 'X') ? 16 : (t[1] == 'o' || t[1] == 'O') ? 8 : 2;
    char* end = nullptr;
    const double v = static_cast<double>(std::strtoull(t.c_str() + 2, &end, base));
    return *end ? NAN : v;
  }
  // Only plain decimal forms: strtod would also take "nan", "inf" and hex floats.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' ||
          c == 'E'))
      return NAN;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  return (end && *end == '\0') ? v : NAN;
}

} // namespace

std::string needValue(const std::string& flag, const std::string* next) {
  if (!next || next->empty() || startsWith(*next, "--")) throw Error(flag + " requires a value");
  return *next;
}

ParsedArgs parse(const std::vector<std::string>& args) {
  ParsedArgs p;
  p.cwd = currentDir();
  if (args.empty()) return p;
  p.command = args[0];
  // Asking a command for its help never runs it, and never fails on the rest of the line (a flag
  // whose value is missing, say): the words around the question are not read.
  const std::vector<std::string> known = commandNames();
  if (std::find(known.begin(), known.end(), p.command) != known.end() && p.command != "help")
    for (size_t i = 1; i < args.size(); ++i)
      if (args[i] == "--help" || args[i] == "-h") {
        p.help = true;
        return p;
      }
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    auto value = [&]() {
      std::string v = needValue(a, next);
      ++i;
      return v;
    };
    if (a == "--cwd") {
      p.cwd = resolvePath(currentDir(), value());
      p.cwdExplicit = true;
    } else if (a == "--mode") {
      p.mode = value();
    } else if (a == "--provider") {
      p.provider = value();
    } else if (a == "--budget") {
      p.budgetCredits = toNumber(value());
    } else if (a == "--budget-warn") {
      p.budgetWarnPercent = toNumber(value());
    } else if (a == "--run-id") {
      p.runId = value();
    } else if (a == "--limit") {
      p.limit = toNumber(value());
    } else if (a == "--port") {
      p.port = toNumber(value());
    } else if (a == "--catalog-url") {
      p.catalogUrl = value();
    } else if (a == "--dry-run") {
      p.dryRun = true;
    } else if (a == "--skip-git-check") {
      p.skipGitRepoCheck = true;
    } else if (a == "--probe-models") {
      p.probe = true;
    } else if (a == "--refresh") {
      p.refresh = true;
    } else if (a == "--no-open") {
      p.open = false;
    } else if (a == "--force-capacity") {
      p.forceCapacity = true;
    } else if (a == "--json") {
      p.json = true;
    } else if (a == "--pause-over-forecast") {
      p.pauseOverForecast = true;
    } else if (a == "--wait") {
      p.wait = true;
    } else if (a == "--wait-windows") {
      // Bounds the wait, so it is read strictly: a whole number that a person would type.
      const double n = toNumber(value());
      if (!(n >= 1 && n <= 1000 && n == std::floor(n)))
        throw Error("--wait-windows must be a whole number from 1 to 1000");
      p.waitWindows = static_cast<int>(n);
      p.wait = true;
    } else if (a == "--at-reset") {
      p.atReset = true;
    } else {
      words.push_back(a);
    }
  }
  p.task = trim(join(words, " "));
  return p;
}

namespace {

// The two override records differ only in their mode: job commands always run "balanced".
Json overridesWithMode(const ParsedArgs& p, const std::optional<std::string>& mode) {
  Json o = Json::object();
  if (p.provider) o["provider"] = *p.provider;
  if (mode) o["mode"] = *mode;
  o["dryRun"] = p.dryRun;
  o["skipGitRepoCheck"] = p.skipGitRepoCheck;
  o["budgetCredits"] = orNull(p.budgetCredits);
  o["budgetWarnPercent"] = p.budgetWarnPercent;
  o["allowTightCapacity"] = p.forceCapacity;
  o["persistCalibration"] = true;
  if (p.catalogUrl) o["catalogUrl"] = *p.catalogUrl;
  return o;
}

} // namespace

Json configFor(const ParsedArgs& p, const Json& extra) {
  Json o = overridesWithMode(p, "balanced");
  if (p.pauseOverForecast) o["pauseOverForecast"] = true;
  if (extra.is_object())
    for (const auto& [key, value] : extra.items())
      o[key] = value;
  return o;
}

Json generalOverrides(const ParsedArgs& p) {
  return overridesWithMode(p, p.mode);
}

} // namespace tovo::cli
