#include "server/ui_runs.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "records/run_state.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/live_events.hpp"
#include "server/run_child.hpp"

namespace tovo::server {

namespace {

constexpr size_t SEEN_IDS_KEPT = 50000;

Json lineEvent(const std::string& stream, const std::string& line) {
  Json e = Json::object();
  e["kind"] = "line";
  e["at"] = nowIso();
  e["stream"] = stream;
  e["line"] = line;
  return e;
}

std::int64_t stepCount(const Json& saved) {
  const Json& steps = memberOr(saved, "executionStages");
  return steps.is_array() ? static_cast<std::int64_t>(steps.size()) : 0;
}

Json listOrEmpty(const Json& j, std::string_view key) {
  const Json& v = memberOr(j, key);
  return v.is_array() ? v : Json::array();
}

Json firstSet(std::initializer_list<const Json*> candidates) {
  for (const Json* c : candidates)
    if (c && !c->is_null()) return *c;
  return nullptr;
}

} // namespace

UiRun::UiRun() = default;
UiRun::~UiRun() = default;

bool SeenIds::insert(const std::string& id) {
  if (!m_ids.insert(id).second) return false;
  m_order.push_back(id);
  if (m_order.size() > SEEN_IDS_KEPT) {
    m_ids.erase(m_order.front());
    m_order.pop_front();
  }
  return true;
}

Json systemLineEvent(const std::string& text) {
  return lineEvent("system", text);
}

Json contextFromSavedState(const std::string& folder, const Json& saved) {
  const Json& storedKind = memberOr(saved, "workspaceKind");
  const bool existing = storedKind == Json("existing");
  Json c = Json::object();
  c["cwd"] = folder;
  c["kind"] = stringOpt(saved, "objectiveKind").value_or("software");
  c["workspaceKind"] = stringOpt(saved, "workspaceKind").value_or("existing");
  c["label"] = existing ? "Existing project" : "Tovo workspace";
  c["managed"] = !existing;
  c["created"] = false;
  c["externalActions"] = Json::array();
  return c;
}

Json nextStepLabel(const Json& saved, std::int64_t nextIndex) {
  const Json& steps = memberOr(saved, "executionStages");
  if (!steps.is_array() || nextIndex < 0 || nextIndex >= static_cast<std::int64_t>(steps.size()))
    return nullptr;
  const Json& step = steps[static_cast<size_t>(nextIndex)];
  if (auto name = stringOpt(step, "productStageName")) return *name;
  if (auto name = stringOpt(step, "name")) return *name;
  return nullptr;
}

RunRegistry::RunRegistry(EventLoop& eventLoop, ChildSettings settings)
    : m_eventLoop(eventLoop), m_settings(std::move(settings)) {}

RunRegistry::~RunRegistry() = default;

void RunRegistry::startTimers() {
  m_streamTimer = m_eventLoop.every(JOURNAL_POLL_MS, [this] {
    for (auto& [id, run] : m_runs)
      if (!run->isOwner && run->jobRunId) syncJournal(*run);
  });
  m_syncTimer = m_eventLoop.every(STATE_POLL_MS, [this] {
    for (auto& [id, run] : m_runs)
      if (!run->hasChild() && run->jobRunId && run->status != "complete" && run->status != "failed")
        reconcileSavedRun(*run);
  });
}

bool RunRegistry::hasLiveChildFor(const std::string& jobRunId) const {
  for (const auto& [id, run] : m_runs)
    if (run->jobRunId == jobRunId && run->hasChild()) return true;
  return false;
}

UiRun* RunRegistry::find(const std::string& id) {
  const auto it = m_runs.find(id);
  return it == m_runs.end() ? nullptr : it->second.get();
}

UiRun& RunRegistry::newRunState(const Json& context, const std::optional<std::string>& jobRunId) {
  auto run = std::make_unique<UiRun>();
  run->id = uuidV4();
  run->jobRunId = jobRunId;
  run->startedAt = run->lastActivityAt = nowIso();
  run->context = context;
  UiRun& ref = *run;
  m_runs.emplace(ref.id, std::move(run));
  ref.isOwner = jobRunId.has_value();
  publish(ref, lineEvent("system", "Objective approved → " + ref.cwd()));
  return ref;
}

Json RunRegistry::publish(UiRun& run, Json event, bool fromJournal) {
  if (!event.contains("id") || !event["id"].is_string()) event["id"] = uuidV4();
  const bool isLine = event.value("kind", "") == "line";
  if (isLine && event.contains("line") && event["line"].is_string())
    event["line"] = cutLiveLine(event["line"].get_ref<const std::string&>());
  if (isLine && run.isOwner && run.jobRunId && !fromJournal) {
    try {
      event = recordLiveEvent(run.cwd(), *run.jobRunId, event);
    } catch (...) {
      // The journal is a convenience for other windows; the run goes on without it.
    }
  }
  BufferedEvent buffered;
  buffered.id = event["id"].get<std::string>();
  buffered.isState = event.value("kind", "") == "state";
  buffered.frame = std::make_shared<const std::string>(sseFrame(event, true));
  run.lines.push_back(buffered);
  if (run.lines.size() > REPLAY_BUFFER_EVENTS) run.lines.pop_front();
  std::vector<std::shared_ptr<EventSink>> sinks;
  for (const auto& client : run.clients)
    sinks.push_back(client.sink);
  for (const auto& sink : sinks)
    sink->send(buffered.frame);
  return event;
}

void RunRegistry::emitLine(UiRun& run, const std::string& stream, const std::string& line) {
  run.lastActivityAt = nowIso();
  if (line.empty()) return;
  const bool paused = startsWith(line, PAUSED_MARKER);
  const bool waiting = startsWith(line, WAITING_CAPACITY_MARKER);
  if (!paused && !waiting) {
    publish(run, lineEvent(stream, line));
    return;
  }
  const size_t prefix = std::string_view(paused ? PAUSED_MARKER : WAITING_CAPACITY_MARKER).size();
  const auto marker = parseJsonText(std::string_view(line).substr(prefix));
  if (!marker || !marker->is_object()) return;
  if (auto runId = stringOpt(*marker, "runId")) run.jobRunId = *runId;
  run.usage = memberOr(*marker, "usage");
  if (paused) {
    run.pause = memberOr(*marker, "pause");
  } else if (isSet(*marker, "pause")) {
    run.pause = marker->at("pause");
  } else {
    const Json& reserve = memberOr(*marker, "reserve");
    Json pause = Json::object();
    pause["reason"] = stringOr(reserve, "state") == "reserve" ? "handoff_reserve" : "usage_limit";
    pause["usage"] = run.usage;
    pause["reserve"] = reserve;
    run.pause = pause;
  }
}

void RunRegistry::syncJournal(UiRun& run) {
  if (run.isOwner || !run.jobRunId) return;
  try {
    JournalRead read = readLiveEvents(run.cwd(), *run.jobRunId, run.journalOffset);
    run.journalOffset = read.offset;
    for (auto& event : read.events)
      if (event.value("kind", "") == "line" && run.seenJournalIds.insert(event["id"].get<std::string>()))
        publish(run, std::move(event), true);
  } catch (...) {
    // Tried again at the next poll from the same offset.
  }
}

UiRun& RunRegistry::attachSavedRun(const std::string& folder, const Json& saved) {
  const std::string runId = stringOr(saved, "runId");
  for (auto& [id, existing] : m_runs)
    if (existing->jobRunId == runId && existing->cwd() == folder) {
      reconcileSavedRun(*existing, saved);
      return *existing;
    }
  const std::string savedStatus = stringOr(saved, "status");
  const bool interrupted = savedStatus == "running";
  auto run = std::make_unique<UiRun>();
  run->id = uuidV4();
  run->jobRunId = runId;
  run->status = interrupted ? "running" : savedStatus == "complete" ? "complete" : "paused";
  const std::string now = nowIso();
  run->startedAt = stringOpt(saved, "createdAt").value_or(stringOpt(saved, "updatedAt").value_or(now));
  run->lastActivityAt = stringOpt(saved, "updatedAt").value_or(stringOpt(saved, "createdAt").value_or(now));
  run->context = contextFromSavedState(folder, saved);
  const Json& usageAfter = memberOr(saved, "usageAfter");
  const Json& usageBefore = memberOr(saved, "usageBefore");
  const Json& savedPause = memberOr(saved, "pause");
  if (!interrupted && run->status != "complete") {
    if (!savedPause.is_null()) {
      run->pause = savedPause;
    } else {
      const Json& steps = memberOr(saved, "executionStages");
      const std::int64_t next = integerOr<std::int64_t>(saved, "nextIndex", 0);
      const Json step = steps.is_array() && next >= 0 && next < static_cast<std::int64_t>(steps.size())
                            ? steps[static_cast<size_t>(next)]
                            : Json::object();
      Json pause = Json::object();
      pause["reason"] = "saved_pause";
      pause["stage"] =
          stringOpt(step, "productStageName").value_or(stringOpt(step, "name").value_or("current work"));
      pause["executionStep"] = stringOpt(step, "name").value_or("current work");
      pause["resetAt"] = nullptr;
      pause["message"] = "Recovered a saved Tovo pause from disk.";
      pause["usage"] = firstSet({&usageAfter, &usageBefore});
      pause["handoff"] = nullptr;
      run->pause = pause;
    }
  }
  run->usage = firstSet({&memberOr(savedPause, "usage"), &usageAfter, &usageBefore});
  run->lastSavedUpdatedAt = memberOr(saved, "updatedAt");
  run->nextIndex = integerOr<std::int64_t>(saved, "nextIndex", 0);
  run->completedProductStages = listOrEmpty(saved, "completedProductStages");
  run->totalSteps = stepCount(saved);

  UiRun& ref = *run;
  m_runs.emplace(ref.id, std::move(run));
  const std::string text = interrupted
                               ? "Saved job is marked running elsewhere → " + runId +
                                     ". Watching persisted progress; do not start a duplicate executor."
                               : "Saved Tovo job restored → " + runId;
  publish(ref, lineEvent("system", text));
  syncJournal(ref);
  return ref;
}

void RunRegistry::reconcileSavedRun(UiRun& run, const std::optional<Json>& given) {
  if (run.hasChild() || !run.jobRunId) return;
  Json saved;
  if (given) {
    saved = *given;
  } else {
    try {
      saved = records::loadRunState(run.cwd(), *run.jobRunId);
    } catch (...) {
      return;
    }
  }
  const Json& updatedAt = memberOr(saved, "updatedAt");
  const std::string savedStatus = stringOr(saved, "status");
  if (updatedAt == run.lastSavedUpdatedAt && savedStatus == run.status) return;

  run.lastSavedUpdatedAt = updatedAt;
  run.lastActivityAt = updatedAt.is_string() ? updatedAt.get<std::string>() : nowIso();
  run.nextIndex = integerOr<std::int64_t>(saved, "nextIndex", 0);
  run.completedProductStages = listOrEmpty(saved, "completedProductStages");
  run.totalSteps = stepCount(saved);
  const Json& usageAfter = memberOr(saved, "usageAfter");
  const Json& pauseUsage = memberOr(memberOr(saved, "pause"), "usage");
  if (!usageAfter.is_null())
    run.usage = usageAfter;
  else if (!pauseUsage.is_null())
    run.usage = pauseUsage;
  const std::string oldStatus = run.status;
  run.status = savedStatus;
  if (savedStatus != "paused")
    run.pause = nullptr;
  else if (isSet(saved, "pause"))
    run.pause = saved["pause"];

  Json progress = Json::object();
  progress["kind"] = "progress";
  progress["at"] = nowIso();
  progress["status"] = run.status;
  progress["nextIndex"] = *run.nextIndex;
  progress["totalSteps"] = *run.totalSteps;
  progress["completedProductStages"] = run.completedProductStages;
  progress["nextStep"] = nextStepLabel(saved, *run.nextIndex);
  publish(run, progress);

  if ((run.status == "complete" || run.status == "failed") && oldStatus != run.status) {
    run.exitCode = run.status == "complete" ? 0 : 1;
    Json state = stateEvent(run);
    state["exitCode"] = *run.exitCode;
    state["pause"] = nullptr;
    publish(run, state);
    endClients(run);
  }
}

Json RunRegistry::stateEvent(const UiRun& run) const {
  Json e = Json::object();
  e["kind"] = "state";
  e["at"] = nowIso();
  e["status"] = run.status;
  e["exitCode"] = run.exitCode ? Json(*run.exitCode) : Json(nullptr);
  e["pause"] = run.pause;
  e["usage"] = run.usage;
  e["jobRunId"] = orNull(run.jobRunId);
  return e;
}

void RunRegistry::endClients(UiRun& run) {
  std::vector<StreamClient> clients = std::move(run.clients);
  run.clients.clear();
  for (auto& client : clients)
    client.sink->end();
}

} // namespace tovo::server
