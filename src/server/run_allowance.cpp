/*
 * Answers GET /api/run/<id>/allowance from the project's ledger. On a worker it walks each ledger
 * entry and keeps this job's entries of kind run, skipping the forecast phase. For each kept entry
 * it copies the turn's allowance figures and lets history::addAllowanceUsed fold them into a
 * single consumed total.
 */
#include "server/routes.hpp"

#include "config/paths.hpp"
#include "history/allowance.hpp"
#include "records/ledger.hpp"
#include "server/http_server.hpp"
#include "server/ui_runs.hpp"

namespace tovo::server::routes {

void allowanceRoute(ServerState& s, const std::shared_ptr<Exchange>& ex, UiRun& run) {
  // A run with no saved job has nothing to match in the ledger, so it is answered at once with no
  // turns and consumed null.
  if (!run.jobRunId) return ex->reply(200, Json{{"turns", Json::array()}, {"consumed", nullptr}});
  // The folder and job id are copied out before offloading, so the worker never reads the UiRun.
  const std::string cwd = run.cwd();
  const std::string jobRunId = *run.jobRunId;
  offloadReply(s, ex, [cwd, jobRunId]() -> Reply {
    Json turns = Json::array();
    Json consumed = nullptr;
    // The lambda skips entries of other runs, other kinds and the forecast phase. Every kept entry
    // adds one turn, in ledger order.
    records::forEachLedgerEntry(config::ledgerPath(cwd), [&](Json& e) {
      if (stringOr(e, "runId") != jobRunId || stringOr(e, "kind") != "run" ||
          stringOr(e, "phase") == "forecast")
        return;
      const Json& before = memberOr(e, "allowanceBefore");
      const Json& after = memberOr(e, "allowanceAfter");
      history::addAllowanceUsed(consumed, before, after);
      turns.push_back(Json{{"at", memberOr(e, "at")},
                           {"stage", memberOr(e, "stage")},
                           {"phase", memberOr(e, "phase")},
                           {"model", memberOr(e, "model")},
                           {"effort", memberOr(e, "effort")},
                           {"allowanceBefore", before},
                           {"allowanceAfter", after}});
    });
    return {200, Json{{"turns", std::move(turns)}, {"consumed", std::move(consumed)}}};
  });
}

} // namespace tovo::server::routes
