/*
 * Exercises refreshCatalog against a LocalHttpServer inside a CleanEnvironment, checking both the
 * returned record and the meta file it stamps beside the cached catalogue. A successful fetch
 * writes the cache and the meta. A failed one stamps only the meta, which still counts as a check,
 * so unforced refreshes within a day are skipped afterwards. The bundled catalogue serves as the
 * known-good body, and edited copies of it are used to break validation.
 */
#include "config/catalog.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using namespace tovo::config;
using tovo::test::CleanEnvironment;
using tovo::test::HttpReply;
using tovo::test::LocalHttpServer;

namespace {

// Serving the bundled catalogue under a changed catalogVersion lets a test tell, from the version
// and from loadCatalog().source, whether the served copy was stored.
Json remoteCatalog() {
  Json c = parseJsonOrThrow(*readFile(bundledCatalogPath()));
  c["catalogVersion"] = "2026.12.01.1";
  return c;
}

// Dereferences without a check, so callers rely on the refresh before it having written the meta
// file.
Json readMeta() {
  return *readJsonFile(catalogMetaPath());
}

// A forced refresh skips the day-long recency check but, as SkipRules shows, not the switch that
// disables the network.
RefreshOptions forcedFrom(const std::string& url) {
  RefreshOptions o;
  o.force = true;
  o.url = url;
  return o;
}

} // namespace

TEST(CatalogRefresh, SuccessWritesCacheAndMeta) {
  CleanEnvironment env;
  LocalHttpServer server([](const auto&) { return HttpReply::with(200, dumpLine(remoteCatalog())); });
  const Json result = refreshCatalog({false, server.url("/catalog/models.json"), false});
  EXPECT_EQ(result["updated"], true);
  EXPECT_EQ(result["url"], server.url("/catalog/models.json"));
  EXPECT_EQ(result["catalog"]["catalogVersion"], "2026.12.01.1");
  const auto requests = server.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.at("user-agent"), "Tovo/0.5.0");
  EXPECT_EQ(requests[0].headers.at("accept"), "application/json");

  // The cache is compared with the file form of the catalogue, not with the single-line body that
  // was served.
  EXPECT_EQ(*readFile(cachedCatalogPath()), dumpFile(remoteCatalog()));
  const Json meta = readMeta();
  EXPECT_EQ(meta["url"], server.url("/catalog/models.json"));
  EXPECT_EQ(meta["catalogVersion"], "2026.12.01.1");
  EXPECT_EQ(meta["updated"], true);
  EXPECT_FALSE(meta.contains("error"));
  EXPECT_EQ(loadCatalog().source, "cache");
  EXPECT_FALSE(catalogStatus().stale);

  // Within 24 hours an unforced refresh does not reach the network; a forced one does.
  EXPECT_EQ(refreshCatalog({false, server.url("/"), false})["reason"], "catalogue recently checked");
  // Only the forced call reaches the server, so the request count goes from 1 to 2.
  EXPECT_EQ(refreshCatalog(forcedFrom(server.url("/")))["updated"], true);
  EXPECT_EQ(server.received().size(), 2u);
}

TEST(CatalogRefresh, FailuresStampTheMetaAndKeepTheCatalogue) {
  CleanEnvironment env;
  struct Case {
    HttpReply reply;
    std::string error;
  };
  // A schema version the validator refuses.
  Json invalid = remoteCatalog();
  invalid["schemaVersion"] = 3;
  // The first provider has no models yet; the one after it breaks the rules.
  Json laterInvalid = remoteCatalog();
  laterInvalid["providers"]["codex"]["models"] = Json::array();
  laterInvalid["providers"]["claude"]["tiers"].erase("strong");
  // The last reply is not JSON at all; its message is not fixed, so only its presence is checked.
  const Case cases[] = {
      {HttpReply::with(500, "{}"), "HTTP 500"},
      {HttpReply::with(200, dumpLine(invalid)), "remote catalogue failed schema validation"},
      {HttpReply::with(200, dumpLine(laterInvalid)), "remote catalogue failed schema validation"},
      {HttpReply::with(200, "<html>"), ""}};
  // Each case gets a fresh server but shares one environment, so the meta is overwritten by every
  // failure and the cache must stay absent through all four.
  for (const auto& c : cases) {
    LocalHttpServer server([&](const auto&) { return c.reply; });
    const Json result = refreshCatalog(forcedFrom(server.url("/")));
    EXPECT_EQ(result["updated"], false);
    const Json meta = readMeta();
    EXPECT_EQ(meta["updated"], false);
    EXPECT_FALSE(meta.contains("catalogVersion"));
    if (!c.error.empty()) {
      EXPECT_EQ(result["error"], c.error);
      EXPECT_EQ(meta["error"], c.error);
    } else {
      EXPECT_FALSE(result["error"].get<std::string>().empty());
    }
    EXPECT_FALSE(fileExists(cachedCatalogPath()));
  }
  // After a failed attempt the catalogue counts as checked for a day.
  EXPECT_EQ(refreshCatalog({})["reason"], "catalogue recently checked");
}

TEST(CatalogRefresh, AUserFolderThatCannotBeWrittenNeverFailsTheRefresh) {
  CleanEnvironment env;
  test::TempDir dir;
  // The user folder path names a plain file, so nothing under it can be created and every write of
  // cache or meta fails.
  env.env().set("FERNWHISK_HOME", dir.write("not-a-folder", "x"));
  // Both the success path and the failure path must turn the failed write into an error result
  // instead of throwing.
  for (const int status : {200, 500}) {
    LocalHttpServer server([&](const auto&) { return HttpReply::with(status, dumpLine(remoteCatalog())); });
    Json result;
    EXPECT_NO_THROW(result = refreshCatalog(forcedFrom(server.url("/"))));
    EXPECT_EQ(result["updated"], false) << status;
    EXPECT_FALSE(result["error"].get<std::string>().empty()) << status;
  }
  // No cache could be written, so loading falls back to the bundled copy.
  EXPECT_EQ(loadCatalog().source, "bundled");
}

TEST(CatalogRefresh, ServerThatNeverAnswersIsAbandoned) {
  CleanEnvironment env;
  LocalHttpServer server([](const auto&) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  const std::int64_t start = steadyMs();
  const Json result = refreshCatalog(forcedFrom(server.url("/")));
  EXPECT_LT(steadyMs() - start, 15000); // a safety net only; the limit itself is checked below
  EXPECT_EQ(result["updated"], false);
  // The request is abandoned at its own limit, and the message carries that limit.
  EXPECT_EQ(result["error"], "request timed out after 1800 ms");
}

TEST(CatalogRefresh, SkipRules) {
  CleanEnvironment env;
  LocalHttpServer server([](const auto&) { return HttpReply::with(200, dumpLine(remoteCatalog())); });
  // Disabling the network wins even over a forced refresh.
  env.env().set("FERNWHISK_DISABLE_CATALOG_NETWORK", "1");
  EXPECT_EQ(refreshCatalog(forcedFrom(server.url("/")))["reason"], "network disabled");
  env.env().unset("FERNWHISK_DISABLE_CATALOG_NETWORK");
  writeSettings({{"autoCatalogUpdates", false}});
  EXPECT_EQ(refreshCatalog({false, server.url("/"), false})["reason"], "automatic updates disabled");
  // Neither skip contacts the server or writes the meta.
  EXPECT_TRUE(server.received().empty());
  EXPECT_FALSE(fileExists(catalogMetaPath()));

  // An unparsable checkedAt never counts as recent; one in the future does.
  writeSettings({{"autoCatalogUpdates", true}});
  writeFileAtomic(catalogMetaPath(), dumpFile({{"checkedAt", "not a time"}}));
  EXPECT_EQ(refreshCatalog({false, server.url("/"), false})["updated"], true);
  writeFileAtomic(catalogMetaPath(), dumpFile({{"checkedAt", isoFromMs(nowMs() + 3600000)}}));
  EXPECT_EQ(refreshCatalog({false, server.url("/"), false})["reason"], "catalogue recently checked");

  // The URL comes from the argument, then the environment, then the settings.
  env.env().set("FERNWHISK_CATALOG_URL", server.url("/from-env"));
  writeSettings({{"catalogUrl", server.url("/from-settings")}});
  // Forced with no URL, the first call takes the environment value although the settings also name
  // one; once the variable is unset, the second call takes the settings value.
  refreshCatalog({true, std::nullopt, false});
  env.env().unset("FERNWHISK_CATALOG_URL");
  refreshCatalog({true, std::nullopt, false});
  const auto requests = server.received();
  // Request 0 comes from the refresh with the unparsable checkedAt; the one with the future
  // checkedAt was skipped, so the two URL calls are requests 1 and 2.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/from-env");
  EXPECT_EQ(requests[2].target, "/from-settings");
}
