#include "config/settings.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"

namespace tovo::config {

namespace {

std::optional<std::string>& cachedUserDir() {
  static std::optional<std::string> dir;
  return dir;
}

} // namespace

const std::string& userDir() {
  auto& dir = cachedUserDir();
  if (!dir) {
    if (auto home = envNonEmpty("FERNWHISK_HOME"))
      dir = resolvePath(currentDir(), *home);
    else
      dir = joinPath(homeDir(), ".fernwhisk");
  }
  return *dir;
}

void resetUserDirForTesting() {
  cachedUserDir().reset();
}

std::string settingsPath() {
  return joinPath(userDir(), "settings.json");
}
std::string cachedCatalogPath() {
  return joinPath(userDir(), "catalog.json");
}
std::string catalogMetaPath() {
  return joinPath(userDir(), "catalog-meta.json");
}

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
  if (next.is_object())
    for (const auto& [key, value] : next.items())
      merged[key] = value;
  merged["updatedAt"] = nowIso();
  writeFileAtomic(settingsPath(), dumpFile(merged));
  return merged;
}

} // namespace tovo::config
