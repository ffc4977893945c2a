/*
 * Tests the beta diagnostics switch, the evidence and feedback payload builders, and the
 * sanitising helpers they rely on. It also covers posting payloads to a local HTTP server.
 * receipt() plays a completed run's record, full of project texts and ill-typed figures. The
 * payload tests check that only cleaned figures and a hashed id leave. Tests that touch settings
 * or the endpoint run inside CleanEnvironment, whose env() sets variables such as the endpoint
 * override.
 */
#include "config/settings.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/payload.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using namespace tovo;
using namespace tovo::diagnostics;
using tovo::test::CleanEnvironment;
using tovo::test::HttpExchange;
using tovo::test::HttpReply;
using tovo::test::LocalHttpServer;

namespace {

// Settings with diagnostics on and a fixed install id. The receipt id is derived from it: the
// first 32 hex characters of sha256 of "install-1:run-42".
const Json ON = {{"betaDiagnosticsEnabled", true}, {"betaDiagnosticsInstallId", "install-1"}};
// A fixed clock in milliseconds, so sentAt is predictable.
constexpr std::int64_t NOW = 1798099200123;

// A receipt the way a completed run writes it, with project texts where a careless payload
// builder would pick them up.
Json receipt() {
  // Each oddity maps to a checked result. "300" becomes 300, 2.9 switches become 2, -2 repair
  // cycles become 0, 1.7 retries become 1, and "many" becomes 0. An empty confidence label becomes
  // "unknown" and "MEDIUM" becomes "medium". The route entry holding "~" is dropped and the padded
  // one is trimmed.
  return {{"schema", "tovo.run.receipt.v1"},
          {"runId", "run-42"},
          {"provider", "codex"},
          {"task", "Migrate secret-billing.ts to the new ledger API"},
          {"startedAt", "2026-12-15T08:00:00.000Z"},
          {"turns", 4},
          {"route",
           {"gpt-6-luna·medium", "gpt-6.1-sol·high", "src/secret-billing.ts~backup", "  gpt-6-astra·high  "}},
          {"modelSwitches", 2.9},
          {"tokens", {{"input", 1200}, {"cachedInput", "300"}, {"output", 80}, {"reasoningOutput", nullptr}}},
          {"allowance",
           {{"startRemainingPercent", 80}, {"endRemainingPercent", 76}, {"consumedPercentagePoints", 4}}},
          {"forecast",
           {{"expectedCredits", 4.2}, {"lowCredits", 3}, {"highCredits", 6}, {"confidenceLabel", ""}}},
          {"actual", {{"estimatedCreditEquivalent", 3.9}, {"providerCostUsd", nullptr}}},
          {"quality",
           {{"qualityGatePassed", true},
            {"repairCycles", -2},
            {"retries", 1.7},
            {"retryCauses", {{"Missing_Evidence", 1}, {"tests failed in checkout.ts", 2}}},
            {"residualRisk", "MEDIUM"},
            {"verificationPasses", "3"},
            {"failedCommandExecutions", "many"}}},
          {"finalDeliverable", "Rewrote secret-billing.ts; agent said: all green"},
          {"artifacts", {"src/secret-billing.ts"}}};
}

} // namespace

// Before any choice the status is undecided and off, with no install id and the default endpoint.
TEST(BetaDiagnostics, SwitchKeepsOneInstallIdAcrossOffAndOn) {
  CleanEnvironment clean;
  Json status = betaDiagnosticsStatus();
  EXPECT_FALSE(status.at("decided"));
  EXPECT_FALSE(status.at("enabled"));
  EXPECT_TRUE(status.at("installId").is_null());
  EXPECT_EQ(status.at("endpoint"), DEFAULT_BETA_EVIDENCE_URL);

  const Json on = setBetaDiagnostics(true);
  EXPECT_TRUE(on.at("decided"));
  EXPECT_TRUE(on.at("enabled"));
  ASSERT_TRUE(on.at("installId").is_string());
  EXPECT_TRUE(isUuid(on.at("installId").get<std::string>()));
  EXPECT_TRUE(on.at("decidedAt").is_string());

  // Turning diagnostics off keeps the install id, and turning them on again reuses it rather than
  // making a new one.
  const Json off = setBetaDiagnostics(false);
  EXPECT_TRUE(off.at("decided"));
  EXPECT_FALSE(off.at("enabled"));
  EXPECT_EQ(off.at("installId"), on.at("installId"));
  EXPECT_EQ(setBetaDiagnostics(true).at("installId"), on.at("installId"));

  // The environment variable overrides the endpoint, while the settings file still holds the last
  // choice, on.
  clean.env().set("TOVO_BETA_EVIDENCE_URL", "http://127.0.0.1:9/collect");
  EXPECT_EQ(betaDiagnosticsStatus().at("endpoint"), "http://127.0.0.1:9/collect");
  EXPECT_EQ(config::readSettings().at("betaDiagnosticsEnabled"), true);
}

TEST(BetaDiagnostics, RunCompletePayloadCarriesOnlySanitisedFigures) {
  const Json payload = buildBetaEvidencePayload(receipt(), ON, NOW);
  EXPECT_EQ(payload.at("schema"), "tovo.beta.evidence.v1");
  EXPECT_EQ(payload.at("event"), "run_complete");
  EXPECT_EQ(payload.at("sentAt"), "2026-12-24T08:00:00.123Z");
  // The run id only leaves hashed together with the install id. The body check below searches for
  // "run-42" in the clear.
  EXPECT_EQ(payload.at("receiptId"), sha256Hex("install-1:run-42").substr(0, 32));
  EXPECT_EQ(payload.at("tovoVersion"), "0.8.7");
  EXPECT_EQ(payload.at("provider"), "codex");
  EXPECT_EQ(payload.at("execution"),
            (Json{{"turns", 4},
                  {"route", {"gpt-6-luna·medium", "gpt-6.1-sol·high", "gpt-6-astra·high"}},
                  {"modelSwitches", 2}}));
  EXPECT_EQ(payload.at("usage").at("tokens"), (Json{{"input", 1200},
                                                    {"cachedInput", 300},
                                                    {"nonCachedInput", nullptr},
                                                    {"output", 80},
                                                    {"reasoningOutput", nullptr}}));
  EXPECT_EQ(payload.at("usage").at("forecast").at("confidenceLabel"), "unknown");
  EXPECT_EQ(payload.at("usage").at("actual"),
            (Json{{"estimatedCreditEquivalent", 3.9}, {"providerCostUsd", nullptr}}));
  const Json& q = payload.at("quality");
  EXPECT_EQ(q.at("repairCycles"), 0);
  EXPECT_EQ(q.at("verificationRetries"), 1);
  // Of the two causes only "Missing_Evidence" survives, lowercased. The one with spaces is
  // dropped.
  EXPECT_EQ(q.at("retryCauses"), Json::array({"missing_evidence"}));
  EXPECT_EQ(q.at("residualRisk"), "medium");
  EXPECT_EQ(q.at("verificationPasses"), 3);
  EXPECT_EQ(q.at("failedCommandExecutions"), 0);
  EXPECT_TRUE(q.at("qualityGatePassed"));

  // Nothing of the project's own texts leaves in the payload.
  const std::string body = dumpLine(payload);
  // The whole serialised body is searched, so a project text left in any field fails the test.
  for (const char* secret : {"secret-billing", "Migrate", "checkout.ts", "agent said", "run-42"})
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;

  // Without a receipt's quality or forecast the payload still has its shape.
  const Json bare = buildBetaEvidencePayload(Json::object(), ON, NOW);
  EXPECT_EQ(bare.at("provider"), "unknown");
  EXPECT_EQ(bare.at("receiptId"), sha256Hex("install-1:unknown").substr(0, 32));
  EXPECT_TRUE(bare.at("usage").at("forecast").is_null());
  EXPECT_EQ(bare.at("quality").at("residualRisk"), "unknown");
}

TEST(BetaDiagnostics, SanitisingRules) {
  // finiteOrNull accepts numbers and strings that are wholly a finite number. "1e400" overflows a
  // double, and booleans, empty strings and "12 apples" all become null.
  const std::pair<Json, Json> finite[] = {{12.5, 12.5},          {"7", 7},           {"", nullptr},
                                          {"1e400", nullptr},    {nullptr, nullptr}, {true, nullptr},
                                          {"12 apples", nullptr}};
  for (const auto& [in, out] : finite)
    EXPECT_EQ(finiteOrNull(in), out) << in.dump();
  // nonNegativeInteger truncates (3.9 gives 3), clamps negatives to 0, and turns anything
  // unparsable into 0.
  const std::pair<Json, std::int64_t> counts[] = {{3.9, 3}, {-1, 0}, {"4", 4}, {"x", 0}, {nullptr, 0}};
  for (const auto& [in, out] : counts)
    EXPECT_EQ(nonNegativeInteger(in), out) << in.dump();

  Json longRoute = Json::array();
  for (int i = 0; i < 30; ++i)
    longRoute.push_back("gpt-6-luna·low");
  // A route is cut to its first 24 entries.
  EXPECT_EQ(sanitizeRoute(longRoute).size(), 24u);
  EXPECT_EQ(sanitizeRoute(Json{{"a", "b"}}), Json::array());
  // Entries holding a "~" or made of 121 characters are dropped. The number 5 is kept as "5", and
  // slash, plus and colon pass.
  EXPECT_EQ(sanitizeRoute(Json::array({"gpt~6", std::string(121, 'a'), 5, "model/x+y:z"})),
            Json::array({"5", "model/x+y:z"}));
  // Causes are trimmed and lowercased, and one with an inner space is dropped. A bare string
  // instead of an array gives no causes.
  EXPECT_EQ(sanitizeCauses(Json::array({" Tests ", "bad cause", "evidence.missing"})),
            Json::array({"tests", "evidence.missing"}));
  EXPECT_EQ(sanitizeCauses("tests"), Json::array());

  // Control characters other than newline and tab are removed and the ends trimmed. A note left
  // empty becomes null, and a long note is cut to 800 characters.
  EXPECT_EQ(cleanNote("  worked\x01 fine\x7f\n\tmostly  "), "worked fine\n\tmostly");
  EXPECT_TRUE(cleanNote("\x02 \x1f  \x0b").is_null());
  EXPECT_EQ(cleanNote(std::string(900, 'n')).get<std::string>().size(), 800u);
}

TEST(BetaDiagnostics, FeedbackPayloadAndItsOutcomeCheck) {
  // The outcome is lowercased, and a note of only control characters and spaces becomes null.
  const Json payload = buildBetaFeedbackPayload(receipt(), "Partly", "\x03 ", ON, NOW);
  EXPECT_EQ(payload.at("event"), "run_feedback");
  EXPECT_EQ(payload.at("outcome"), "partly");
  EXPECT_TRUE(payload.at("note").is_null());
  // Feedback and evidence for the same receipt share a receipt id, while another install id gives
  // another one.
  EXPECT_EQ(payload.at("receiptId"), buildBetaEvidencePayload(receipt(), ON, NOW).at("receiptId"));
  EXPECT_NE(payload.at("receiptId"),
            buildBetaFeedbackPayload(
                receipt(), "yes", "",
                {{"betaDiagnosticsEnabled", true}, {"betaDiagnosticsInstallId", "install-2"}}, NOW)
                .at("receiptId"));
  // An outcome outside the accepted ones throws. Without diagnostics on, the builder returns null.
  EXPECT_THROW(buildBetaFeedbackPayload(receipt(), "maybe", "", ON, NOW), Error);
  EXPECT_TRUE(buildBetaFeedbackPayload(receipt(), "no", "", Json::object(), NOW).is_null());
}

TEST(BetaDiagnostics, PostingResults) {
  CleanEnvironment clean;
  // The reply lambda reads this on every request, so changing it later changes the next reply.
  int status = 200;
  LocalHttpServer server([&](const HttpExchange&) { return HttpReply::with(status, "{}"); });

  // Off, or on without an install id: nothing is sent.
  clean.env().set("TOVO_BETA_EVIDENCE_URL", server.url("/collect"));
  EXPECT_EQ(maybeShareBetaReceipt(receipt()), (Json{{"shared", false}, {"reason", "disabled"}}));
  // Enabled in settings but with no install id still counts as disabled.
  config::writeSettings({{"betaDiagnosticsEnabled", true}});
  EXPECT_EQ(maybeShareBetaReceipt(receipt()).at("reason"), "disabled");
  EXPECT_TRUE(server.received().empty());

  // setBetaDiagnostics(true) adds the install id, so the next share goes out.
  setBetaDiagnostics(true);
  EXPECT_EQ(maybeShareBetaReceipt(receipt()), (Json{{"shared", true}, {"status", 200}}));
  ASSERT_EQ(server.received().size(), 1u);
  const HttpExchange sent = server.received().at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/collect");
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  EXPECT_EQ(sent.headers.at("user-agent"), "Tovo/0.8.7");
  EXPECT_EQ(sent.headers.at("x-tovo-beta-evidence"), "1");
  EXPECT_EQ(parseJsonOrThrow(sent.body).at("event"), "run_complete");

  status = 503;
  EXPECT_EQ(shareBetaFeedback(receipt(), "yes", "thanks"),
            (Json{{"shared", false}, {"reason", "http_error"}, {"status", 503}}));
  // The refused outcome throws before any request is made, so the server has still seen only two.
  EXPECT_THROW(shareBetaFeedback(receipt(), "sure", ""), Error);
  EXPECT_EQ(server.received().size(), 2u) << "a refused outcome never reaches the network";

  // A failed connection gives network_error and no status.
  EXPECT_EQ(postBetaPayload(Json::object(), "http://127.0.0.1:9/closed"),
            (Json{{"shared", false}, {"reason", "network_error"}}));
}

TEST(BetaDiagnostics, PostGivesUpAfterItsTimeLimit) {
  // The reply never comes, so the post must end on its own time limit with reason timeout.
  LocalHttpServer server([](const HttpExchange&) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  EXPECT_EQ(postBetaPayload(Json::object(), server.url("/slow")),
            (Json{{"shared", false}, {"reason", "timeout"}}));
}
