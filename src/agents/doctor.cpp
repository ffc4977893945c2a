/*
 * Builds the health report and the live model probes. doctorChecks gathers a runtime line, the
 * provider program's version, a login or authentication line and a working-directory check. doctor
 * prints these with the model catalogue and the tier map. probeModels sends one tiny read-only
 * turn through runProvider for each distinct model and effort chosen by probePlan, and stops at
 * the first global blocker. detectProviders runs "--version" on each catalogue binary.
 */
#include "agents/doctor.hpp"

#include "agents/provider.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unistd.h>

namespace tovo::agents {

namespace {

// Failure detail longer than this is cut to its last 420 characters.
constexpr size_t PROBE_DETAIL_CHARS = 420;
const char* const PROBE_PROMPT = "Reply with exactly OK. Do not inspect or modify files.";
// Removed from stderr so that a stderr holding only this notice does not become the failure
// detail.
const char* const STDIN_NOTICE = "Reading additional input from stdin...";

// Collapses newlines and runs of whitespace into single spaces, so each detail fits on one report
// line.
std::string collapseSpace(std::string_view text) {
  static const Regex space("\\s+");
  return trim(space.replace(text, " "));
}

DoctorCheck loginCheck(const std::string& program) {
  // The check starts as failed with the hint as its detail; only an exit status of 0 changes it.
  DoctorCheck check{"Codex login", false, "Run: codex login"};
  try {
    const RunResult run = runProcess(commandLine({program, "login", "status"}));
    if (run.exitCode == 0) {
      check.ok = true;
      const std::string text = trim(sanitizeUtf8(run.out));
      check.detail = text.empty() ? "login status returned OK" : text;
    }
  } catch (const std::exception&) {
    // A program that cannot be started is simply not logged in as far as the report goes.
  }
  return check;
}

DoctorCheck workingDirectoryCheck() {
  DoctorCheck check{"Working directory", false, "Current directory is not readable/writable"};
  // getcwd fails for a folder that was deleted under the process; as root, access() would still
  // pass for it, and currentDir() would read it as "/".
  std::vector<char> buf(4096);
  // The buffer doubles on ERANGE. Any other error, such as a deleted folder, fails the check.
  while (!::getcwd(buf.data(), buf.size())) {
    if (errno != ERANGE) return check;
    buf.resize(buf.size() * 2);
  }
  const std::string dir(buf.data());
  // The folder must be readable, writable and a directory all at once.
  if (::access(dir.c_str(), R_OK | W_OK) == 0 && isDirectory(dir)) {
    check.ok = true;
    check.detail = dir;
  }
  return check;
}

struct Probe {
  std::string tier;
  std::string model;
  std::string effort;
};

// Gives one probe per tier in TIER_ORDER, even for a tier with no model; such a probe has an empty
// model. The cheap tier takes the first supported effort, and other tiers take "medium" unless the
// list lacks it. Example: {"low","high"} gives "low" everywhere, while {"low","medium"} gives
// "low" for cheap and "medium" for the rest. An empty list gives "medium".
std::vector<Probe> probePlan(const config::Config& config) {
  std::vector<Probe> probes;
  for (const std::string& tier : config::TIER_ORDER) {
    const config::ModelSpec* spec = config.modelFor(tier);
    const std::vector<std::string> supported = spec ? spec->supportedEfforts : std::vector<std::string>{};
    std::string effort = "medium";
    if (tier == "cheap") {
      if (!supported.empty()) effort = supported.front();
    } else {
      const bool hasMedium = std::find(supported.begin(), supported.end(), "medium") != supported.end();
      if (!hasMedium && !supported.empty()) effort = supported.front();
    }
    probes.push_back({tier, spec ? spec->model : "", effort});
  }
  return probes;
}

std::string probeDetail(const ProviderResult& result, const std::string& label) {
  // The detail is the failure message, else stderr without the stdin notice, else "<label> exited
  // N".
  std::string detail = collapseSpace(result.failureMessage.value_or(""));
  if (detail.empty()) detail = collapseSpace(replaceAll(result.stderrText, STDIN_NOTICE, ""));
  if (detail.empty()) detail = label + " exited " + std::to_string(result.exitCode);
  if (charCount(detail) > PROBE_DETAIL_CHARS) detail = lastChars(detail, PROBE_DETAIL_CHARS);
  return detail;
}

} // namespace

Json DoctorCheck::toJson() const {
  return Json{{"name", name}, {"ok", ok}, {"detail", detail}};
}

Json DetectedProvider::toJson() const {
  Json j = Json::object();
  j["id"] = id;
  j["label"] = label;
  j["status"] = status;
  j["binary"] = binary;
  j["installed"] = installed;
  // A missing version is written as JSON null.
  j["version"] = orNull(version);
  return j;
}

std::optional<std::string> binaryVersion(const std::string& program) {
  try {
    const RunResult run = runProcess(commandLine({program, "--version"}));
    if (run.exitCode != 0) return std::nullopt;
    // A run that succeeds can still give an empty string; callers treat that as not installed.
    return trim(sanitizeUtf8(run.out));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<DetectedProvider> detectProviders(const Json& catalog) {
  std::vector<DetectedProvider> detected;
  const Json& providers = memberOr(catalog, "providers");
  // A catalogue without a providers object gives an empty list.
  if (!providers.is_object()) return detected;
  for (const auto& [id, entry] : providers.items()) {
    DetectedProvider p;
    p.id = id;
    // Label and binary default to the provider id, and status defaults to "unknown". Each entry
    // starts its binary once, with no time limit.
    p.label = stringOr(entry, "label", id);
    p.status = stringOr(entry, "status", "unknown");
    p.binary = stringOr(entry, "binary", id);
    p.version = binaryVersion(p.binary);
    p.installed = p.version && !p.version->empty();
    detected.push_back(std::move(p));
  }
  return detected;
}

std::vector<DoctorCheck> doctorChecks(const config::Config& config) {
  std::vector<DoctorCheck> checks;
  // The application is a native program, so the runtime check reports the program itself.
  checks.push_back({"Runtime", true, std::string("tovo-ai ") + VERSION + " (native)"});

  const std::string& program = config.providerBinary;
  const auto version = binaryVersion(program);
  const bool runs = version && !version->empty();
  // The CLI passes only if "--version" exits 0 with non-empty output.
  checks.push_back({providerLabel(config) + " CLI", runs, runs ? *version : "Not executable: " + program});

  // Only "codex" gets a real login check. Any other provider gets a line that always passes.
  if (config.provider == "codex")
    checks.push_back(loginCheck(program));
  else
    checks.push_back({"Claude authentication", true, "Verified by Claude Code on first model probe/run"});

  checks.push_back(workingDirectoryCheck());
  return checks;
}

bool doctor(const config::Config& config, std::ostream& out) {
  const std::vector<DoctorCheck> checks = doctorChecks(config);
  // Only the checks decide the result. The catalogue, the tier map and the experimental warning
  // are printed but never make it fail.
  bool allPassed = true;
  out << "Tovo doctor · " << providerLabel(config) << "\n\n";
  for (const auto& c : checks) {
    out << (c.ok ? "✓" : "✗") << " " << c.name << ": " << c.detail << "\n";
    allPassed = allPassed && c.ok;
  }
  out << "\nModel catalogue: " << config.catalogSource;
  const std::string catalogVersion = stringOr(config.catalog, "catalogVersion");
  if (!catalogVersion.empty()) out << " · " << catalogVersion;
  out << "\nCapability map:\n";
  for (const std::string& tier : config::TIER_ORDER) {
    const config::ModelSpec* spec = config.modelFor(tier);
    // Tiers with no model are left out of the map; padEnd lines the tier names up to width 7.
    if (!spec) continue;
    out << "  " << padEnd(tier, 7) << " " << spec->model << " · efforts "
        << join(spec->supportedEfforts, "/");
    if (spec->replacementOf && !spec->replacementOf->empty()) out << " · replaces " << *spec->replacementOf;
    out << "\n";
  }
  if (stringOr(config.providerSpec, "status") == "experimental")
    out << "\n△ Provider adapter is experimental; calibrate on non-critical work before production use.\n";
  out.flush();
  return allPassed;
}

bool probeModels(const config::Config& config, const std::string& cwd, std::ostream& out) {
  const std::string label = providerLabel(config);
  // An empty cwd means the probes run in the current directory.
  const std::string folder = cwd.empty() ? currentDir() : cwd;
  const std::vector<Probe> probes = probePlan(config);
  std::set<std::string> probed;
  bool allPassed = true;

  out << "\nLive model probes (tiny " << label << " turns):\n";
  for (size_t i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    const std::string head = padEnd(p.tier, 7) + " " + p.model + " · " + p.effort;
    // The key is model:effort. A repeated pair is reported as skipped and does not count as a
    // failure.
    if (!probed.insert(p.model + ":" + p.effort).second) {
      out << "↳ " << head << " — same model/effort already probed\n";
      continue;
    }
    ProviderRequest request;
    request.cwd = folder;
    request.prompt = PROBE_PROMPT;
    request.model = p.model;
    request.effort = p.effort;
    // Each probe runs read-only, never asks for approval, skips the git repository check and sets
    // the ephemeral flag.
    request.sandbox = "read-only";
    request.approvalPolicy = "never";
    request.skipGitRepoCheck = true;
    request.ephemeral = true;

    ProviderResult result;
    try {
      result = runProvider(config, request);
    } catch (const std::exception& e) {
      out << "✗ " << head << " — " << e.what() << "\n";
      out.flush();
      allPassed = false;
      continue;
    }
    // The reply text itself is not examined: a clean exit without a failure is a working model.
    const bool ok = result.exitCode == 0 && !(result.failureMessage && !result.failureMessage->empty());
    out << (ok ? "✓" : "✗") << " " << head;
    if (!ok) out << " — " << probeDetail(result, label);
    out << "\n";
    out.flush();
    if (ok) continue;
    allPassed = false;
    if (isGlobalProviderBlocker(result.failureKind)) {
      // Example: with four probes and a blocker at i=1, it prints "skipped 2 remaining probes".
      // That count includes pairs that would have been skipped as duplicates.
      const size_t remaining = probes.size() - i - 1;
      if (remaining > 0)
        out << "↳ Global provider blocker detected (" << toString(*result.failureKind) << "); skipped "
            << remaining << " remaining probe" << (remaining == 1 ? "" : "s") << ".\n";
      break;
    }
  }
  out.flush();
  return allPassed;
}

} // namespace tovo::agents
