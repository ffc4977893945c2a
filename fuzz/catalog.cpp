// A cached model catalogue (the file a refresh leaves) as every reader takes it: the loader with
// its fallback to the bundled catalogue, the status, each provider's tiers and listing, and the
// configuration built on it. Only tovo::Error may come out.

#include "config/catalog.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "fuzz_support.hpp"
#include "server/routes.hpp"

using namespace tovo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::isolateEnvironment();
  const std::string_view text = fuzz::asText(data, size);
  // The meta file rides along after a NUL, as a refresh writes both.
  const size_t cut = text.find('\0');
  fuzz::writeWholeFile(config::cachedCatalogPath(), text.substr(0, cut));
  fuzz::writeWholeFile(config::catalogMetaPath(), cut == std::string_view::npos ? "" : text.substr(cut + 1));
  if (auto value = parseJsonText(text.substr(0, cut))) (void)config::validateCatalog(*value);

  const config::LoadedCatalog loaded = config::loadCatalog();
  (void)config::catalogStatus();
  try {
    (void)dumpLine(server::providerListings(loaded.catalog));
  } catch (const Error&) {
  }
  for (const auto& [id, provider] : memberOr(loaded.catalog, "providers").items()) {
    (void)provider;
    try {
      const config::ResolvedModels models = config::resolveProviderModels(loaded.catalog, id);
      (void)dumpLine(models.models);
    } catch (const Error&) {
    }
    try {
      const config::Config cfg = config::loadConfig(Json{{"provider", id}});
      (void)dumpLine(cfg.toJson());
    } catch (const Error&) {
    }
  }
  return 0;
}
