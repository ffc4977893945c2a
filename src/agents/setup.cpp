/*
 * Runs first-time setup. It detects the agent CLIs listed in the loaded catalogue and picks the
 * default provider: the explicit option first, else Codex when it is installed, else the first
 * installed agent. It validates that choice and stores it as settings with the mode. It then
 * prints the detection report, refreshes the catalogue when asked, and runs doctor against a
 * config built from the choice. Every check that can reject the setup throws before writeSettings,
 * so a rejected setup stores nothing.
 */
#include "agents/setup.hpp"

#include "config/catalog.hpp"
#include "config/config.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"

namespace tovo::agents {

Json SetupResult::toJson() const {
  Json list = Json::array();
  for (const auto& d : detected)
    list.push_back(d.toJson());
  return Json{{"settings", settings}, {"detected", list}};
}

SetupResult setupFernwhisk(const SetupOptions& options, std::ostream& out) {
  const config::LoadedCatalog loaded = config::loadCatalog();
  SetupResult result;
  result.detected = detectProviders(loaded.catalog);

  const DetectedProvider* firstInstalled = nullptr;
  const DetectedProvider* codex = nullptr;
  for (const auto& d : result.detected) {
    // firstInstalled follows detection order, and codex records the installed Codex entry that is
    // preferred over it.
    if (d.installed && !firstInstalled) firstInstalled = &d;
    if (d.installed && d.id == "codex") codex = &d;
  }
  if (!firstInstalled)
    throw Error(
        "No supported coding-agent CLI detected. Install OpenAI Codex or Anthropic Claude Code first.");

  // An explicit provider is taken even when it is not installed. The checks below reject it then.
  const std::string selectedId =
      options.provider ? *options.provider : (codex ? codex->id : firstInstalled->id);
  const DetectedProvider* selected = nullptr;
  // When ids repeat, the last matching entry is the one chosen.
  for (const auto& d : result.detected)
    if (d.id == selectedId) selected = &d;
  if (!selected) throw Error("Unknown provider '" + selectedId + "'");
  if (!selected->installed)
    throw Error((selected->label.empty() ? selected->id : selected->label) +
                " CLI is not installed or not on PATH");

  // Stored before anything is printed, so a failing refresh or check keeps the new defaults.
  Json next = Json::object();
  next["provider"] = selectedId;
  next["mode"] = options.mode;
  next["autoCatalogUpdates"] = true;
  if (options.catalogUrl) next["catalogUrl"] = *options.catalogUrl;
  result.settings = config::writeSettings(next);

  out << "Tovo setup\n\n";
  for (const auto& d : result.detected) {
    out << (d.installed ? "✓" : "○") << " " << d.label << ": "
        << (d.installed ? *d.version : "not installed");
    if (d.status == "experimental") out << " · experimental adapter";
    out << "\n";
  }
  out << "\n✓ Default provider: " << selected->label << "\n"
      << "✓ Default mode: " << options.mode << "\n"
      << "✓ Automatic model-catalogue updates: on\n";
  out.flush();

  if (options.refresh) {
    config::RefreshOptions refresh;
    refresh.force = true;
    refresh.silent = true;
    // The catalogue URL comes from the option, or else from the settings just stored.
    if (options.catalogUrl)
      refresh.url = options.catalogUrl;
    else
      refresh.url = stringOpt(result.settings, "catalogUrl");
    const Json outcome = config::refreshCatalog(refresh);
    // When nothing was updated, the bundled or cached catalogue stays in use and the error text is
    // added when there is one.
    if (boolOr(outcome, "updated", false)) {
      out << "✓ Model catalogue refreshed from " << stringOr(outcome, "url") << "\n";
    } else {
      out << "△ Remote catalogue unavailable; bundled/cached catalogue remains active";
      const std::string error = stringOr(outcome, "error");
      if (!error.empty()) out << " (" << error << ")";
      out << "\n";
    }
  }

  // Overrides provider and mode so doctor checks the provider just chosen, whatever else is
  // configured.
  const config::Config cfg = config::loadConfig(Json{{"provider", selectedId}, {"mode", options.mode}});
  out << "\n";
  doctor(cfg, out);
  out << "\nReady. Run `fernwhisk ui` for the local dashboard, or `fernwhisk run \"your task\"` from a Git "
         "repository.\n";
  out.flush();
  return result;
}

} // namespace tovo::agents
