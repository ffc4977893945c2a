/*
 * Reads and writes the user's settings file as one JSON object; a missing, unparsable or
 * non-object file reads as empty.
 */
#include "config/settings.hpp"

#include "config/paths.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"

namespace tovo::config {

std::optional<Json> readJsonFile(const std::string& path) {
  const auto text = readFile(path);
  if (!text) return std::nullopt;
  return parseJsonText(*text);
}

Json readSettings() {
  auto parsed = readJsonFile(settingsPath());
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

Json writeSettings(const Json& next) {
  Json merged = readSettings();
  // A shallow merge: each top-level key of next replaces the stored value whole, and a non-object
  // next only refreshes updatedAt before rewriting.
  if (next.is_object())
    for (const auto& [key, value] : next.items())
      merged[key] = value;
  merged["updatedAt"] = nowIso();
  writeFileAtomic(settingsPath(), dumpFile(merged));
  return merged;
}

} // namespace tovo::config
