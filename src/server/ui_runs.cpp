/*
 * Keeps the runs shown in the UI, keyed by a fresh id: each UiRun holds its recent events as ready
 * SSE frames for replay and passes each new one to its attached stream clients. Events come from a
 * child's output lines, from relayed lines, from the journal another process writes for a job this
 * server does not own, and from saved run state on disk, the last two polled by the timers
 * startTimers sets. Output lines read as markers change the run's job id, usage and pause instead
 * of being shown. A run found complete, failed or interrupted ends its clients and shrinks its
 * buffer.
 */
#include "server/ui_runs.hpp"

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "records/execution_lock.hpp"
#include "records/run_state.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/live_events.hpp"
#include "server/run_child.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovo::server {

namespace {

constexpr size_t SEEN_IDS_KEPT = 50000;

Json lineEvent(const std::string& stream, const std::string& line) {
  return liveLineEvent(stream, line);
}

using records::RunState;
using records::RunStatus;

std::int64_t stepCount(const RunState& saved) {
  return static_cast<std::int64_t>(saved.steps().size());
}

Json listOrEmpty(const std::optional<Json>& v) {
  return v && v->is_array() ? *v : Json::array();
}

// Returns the first candidate that is present and not null, in the order given, or null.
Json firstSet(std::initializer_list<const std::optional<Json>*> candidates) {
  for (const std::optional<Json>* c : candidates)
    if (*c && !(*c)->is_null()) return **c;
  return nullptr;
}

std::optional<std::string> textOf(const std::optional<Json>& v) {
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Hands memory freed by a released buffer back to the system, so a server that showed long runs
// shrinks again.
void releaseFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Drops the oldest frames until the buffer is within both bounds (the newest frame always stays).
void keepWithin(UiRun& run, size_t events, size_t bytes) {
  // Example: with a bound of 3 events, 5 frames are cut to the newest 3, adding 2 to
  // forgottenEvents; a single 2 MB frame over a 1 MB byte bound stays, since the byte check needs
  // more than one frame.
  while (run.lines.size() > events || (run.lines.size() > 1 && run.lineBytes > bytes)) {
    run.lineBytes -= run.lines.front().frame->size();
    run.lines.pop_front();
    ++run.forgottenEvents;
  }
}

} // namespace

UiRun::UiRun() = default;
UiRun::~UiRun() = default;

bool SeenIds::insert(const std::string& id) {
  // A repeated id returns false and changes nothing; a new one is queued in arrival order, and
  // past SEEN_IDS_KEPT the oldest is forgotten and would be taken as new again.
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

Json contextFromSavedState(const std::string& folder, const RunState& saved) {
  const bool existing = saved.workspaceKind == Json("existing");
  Json c = Json::object();
  c["cwd"] = folder;
  c["kind"] = textOf(saved.objectiveKind).value_or("software");
  c["workspaceKind"] = textOf(saved.workspaceKind).value_or("existing");
  c["label"] = existing ? "Existing project" : "Tovo workspace";
  c["managed"] = !existing;
  c["created"] = false;
  c["externalActions"] = Json::array();
  return c;
}

Json nextStepLabel(const RunState& saved, std::int64_t nextIndex) {
  const Json& steps = saved.steps();
  // A negative index, or one at or past the step count as when every step is done, gives null; the
  // product stage name wins over the step name.
  if (nextIndex < 0 || nextIndex >= static_cast<std::int64_t>(steps.size())) return nullptr;
  const Json& step = steps[static_cast<size_t>(nextIndex)];
  if (auto name = stringOpt(step, "productStageName")) return *name;
  if (auto name = stringOpt(step, "name")) return *name;
  return nullptr;
}

RunRegistry::RunRegistry(EventLoop& eventLoop, ChildSettings settings)
    : m_eventLoop(eventLoop), m_settings(std::move(settings)) {}

RunRegistry::~RunRegistry() = default;

void RunRegistry::startTimers() {
  // Only runs this server does not own mirror the journal; an owner writes its own lines there.
  m_streamTimer = m_eventLoop.every(JOURNAL_POLL_MS, [this] {
    for (auto& [id, run] : m_runs)
      if (!run->isOwner && run->jobRunId) syncJournal(*run);
  });
  // Saved state is polled only for runs without a child here that know their job and have not
  // completed or failed.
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

const UiRun* RunRegistry::liveRunIn(const std::string& folder) const {
  for (const auto& [id, run] : m_runs)
    if (run->hasChild() && run->live() && run->cwd() == folder) return run.get();
  return nullptr;
}

bool RunRegistry::executorGone(const std::string& folder, const std::string& jobRunId) const {
  // A run started without a job run id learns it only from a marker: any child of this server
  // in the same folder may be the one driving the job.
  for (const auto& [id, run] : m_runs)
    if (run->hasChild() && (run->jobRunId == jobRunId || (!run->jobRunId && run->cwd() == folder)))
      return false;
  // With no child here, the job's execution lock decides; a check that throws counts as not gone,
  // so an error never marks a run interrupted.
  try {
    return !records::runExecutionLockHeld(folder, jobRunId);
  } catch (...) {
    return false;
  }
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
  // A run started with a job id owns that job: its lines go into the journal rather than being
  // mirrored from it.
  ref.isOwner = jobRunId.has_value();
  publish(ref, lineEvent("system", "Objective approved → " + ref.cwd()));
  return ref;
}

Json RunRegistry::publish(UiRun& run, Json event, bool fromJournal) {
  // An event without a string id gets a fresh one, which the replay buffer keeps with its frame.
  if (!event.contains("id") || !event["id"].is_string()) event["id"] = uuidV4();
  const bool isLine = event.value("kind", "") == "line";
  if (isLine && event.contains("line") && event["line"].is_string())
    event["line"] = cutLiveLine(event["line"].get_ref<const std::string&>());
  // Only the owner's own lines are recorded, never ones read back from the journal; the event
  // recordLiveEvent returns replaces the local one for buffering and sending.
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
  // The frame is printed once, and the same shared string goes to the buffer and to every client.
  buffered.frame = std::make_shared<const std::string>(sseFrame(event, true));
  run.lineBytes += buffered.frame->size();
  run.lines.push_back(buffered);
  keepWithin(run, REPLAY_BUFFER_EVENTS, REPLAY_BUFFER_BYTES);
  // The sends walk a copy of the sinks, so run.clients may change during a send without disturbing
  // the loop.
  std::vector<std::shared_ptr<EventSink>> sinks;
  for (const auto& client : run.clients)
    sinks.push_back(client.sink);
  for (const auto& sink : sinks)
    sink->send(buffered.frame);
  return event;
}

void RunRegistry::emitLine(UiRun& run, const std::string& stream, const std::string& line) {
  // An empty line counts only as activity: it is neither shown nor read as a marker.
  if (line.empty()) {
    run.lastActivityAt = nowIso();
    return;
  }
  takeLine(run, lineEvent(stream, line), false);
}

void RunRegistry::emitRelayed(UiRun& run, Json event) {
  // The relay journaled the line already (under the id it carries) whenever the job was known.
  if (!event.is_object() || !event.contains("line") || !event["line"].is_string()) return;
  if (event["line"].get_ref<const std::string&>().empty()) return;
  takeLine(run, std::move(event), true);
}

void RunRegistry::takeLine(UiRun& run, Json event, bool journaled) {
  run.lastActivityAt = nowIso();
  // readOutputLine sorts the line into dropped, plain text to publish, or a marker whose members
  // update the run without being shown.
  const MarkerRead read = readOutputLine(event["line"].get_ref<const std::string&>(), run.jobRunId);
  if (read.role == OutputLineRole::Dropped) return;
  if (read.role == OutputLineRole::Text) {
    publish(run, std::move(event), journaled);
    return;
  }
  const Json& marker = read.marker;
  // A marker may carry the job id, which is how a run started without one learns its job.
  if (const auto runId = stringOpt(marker, "runId")) run.jobRunId = *runId;
  run.usage = memberOr(marker, "usage");
  // The pause comes from the marker's pause member when it reports paused, else from an explicit
  // pause member, else it is built from the reserve: HandoffReserve when its state is reserve,
  // UsageLimit otherwise.
  if (read.paused) {
    run.pause = memberOr(marker, "pause");
  } else if (isSet(marker, "pause")) {
    run.pause = marker.at("pause");
  } else {
    const Json& reserve = memberOr(marker, "reserve");
    Json pause = Json::object();
    pause["reason"] = std::string(records::toString(stringOr(reserve, "state") == "reserve"
                                                        ? records::PauseReason::HandoffReserve
                                                        : records::PauseReason::UsageLimit));
    pause["usage"] = run.usage;
    pause["reserve"] = reserve;
    run.pause = pause;
  }
}

void RunRegistry::syncJournal(UiRun& run) {
  if (run.isOwner || !run.jobRunId) return;
  try {
    // A watcher that comes late starts near the end: the buffer could keep no more anyway.
    if (!run.journalFollowed) {
      run.journalOffset =
          journalTailStart(run.cwd(), *run.jobRunId, static_cast<std::int64_t>(REPLAY_BUFFER_BYTES));
      run.journalFollowed = true;
    }
    // Reads on until caught up, up to what the buffer keeps, so the newest line comes at once.
    for (std::int64_t taken = 0; taken < static_cast<std::int64_t>(REPLAY_BUFFER_BYTES);) {
      JournalRead read = readLiveEvents(run.cwd(), *run.jobRunId, run.journalOffset);
      if (read.offset == run.journalOffset) break;
      // Example: an offset moving from 100 to 160 adds 60 to what was taken; one that fell from
      // 100 to 40 adds 40, counted from the start.
      taken += read.offset > run.journalOffset ? read.offset - run.journalOffset : read.offset;
      run.journalOffset = read.offset;
      // Another process wrote the journal: a `kind` that is not text is no line, and must not
      // stop the mirror before the lines after it.
      for (auto& event : read.events)
        if (stringOr(event, "kind") == "line" && run.seenJournalIds.insert(event["id"].get<std::string>()))
          publish(run, std::move(event), true);
    }
  } catch (...) {
    // Tried again at the next poll from the same offset.
  }
}

void RunRegistry::releaseEndedRun(UiRun& run) {
  // An ended run keeps at most ENDED_RUN_BUFFER_BYTES of frames, then returns the freed memory to
  // the system.
  keepWithin(run, REPLAY_BUFFER_EVENTS, ENDED_RUN_BUFFER_BYTES);
  run.lines.shrink_to_fit();
  releaseFreedMemory();
}

UiRun& RunRegistry::attachSavedRun(const std::string& folder, const RunState& saved) {
  const std::string runId = saved.runId.value_or("");
  // A run already attached for the same job and folder is brought up to date rather than added
  // again.
  for (auto& [id, existing] : m_runs)
    if (existing->jobRunId == runId && existing->cwd() == folder) {
      reconcileSavedRun(*existing, saved);
      return *existing;
    }
  const bool markedRunning = saved.status == RunStatus::Running;
  // A state marked running counts as interrupted only when no child here may be driving it and its
  // execution lock is free.
  const bool interrupted = markedRunning && executorGone(folder, runId);
  auto run = std::make_unique<UiRun>();
  run->id = uuidV4();
  run->jobRunId = runId;
  // Example: running shows as running, complete as complete, and any other saved status as paused.
  run->status =
      interrupted ? INTERRUPTED_STATUS
                  : std::string(records::toString(markedRunning                         ? RunStatus::Running
                                                  : saved.status == RunStatus::Complete ? RunStatus::Complete
                                                                                        : RunStatus::Paused));
  const std::string now = nowIso();
  run->startedAt = saved.createdAt.value_or(saved.updatedAt.value_or(now));
  run->lastActivityAt = saved.updatedAt.value_or(saved.createdAt.value_or(now));
  run->context = contextFromSavedState(folder, saved);
  const std::optional<Json> pauseUsage = saved.pause ? saved.pause->usage : std::nullopt;
  // An unfinished state that is not marked running always gets a pause: the saved one, or a
  // SavedPause named after the next step, with current work when that step has no name.
  if (!markedRunning && saved.status != RunStatus::Complete) {
    if (saved.pause) {
      run->pause = saved.pause->toJson();
    } else {
      const Json& steps = saved.steps();
      const std::int64_t next = saved.nextIndexOr0();
      const Json step = next >= 0 && next < static_cast<std::int64_t>(steps.size())
                            ? steps[static_cast<size_t>(next)]
                            : Json::object();
      Json pause = Json::object();
      pause["reason"] = std::string(records::toString(records::PauseReason::SavedPause));
      pause["stage"] =
          stringOpt(step, "productStageName").value_or(stringOpt(step, "name").value_or("current work"));
      pause["executionStep"] = stringOpt(step, "name").value_or("current work");
      pause["resetAt"] = nullptr;
      pause["message"] = "Recovered a saved Tovo pause from disk.";
      pause["usage"] = firstSet({&saved.usageAfter, &saved.usageBefore});
      pause["handoff"] = nullptr;
      run->pause = pause;
    }
  }
  run->usage = firstSet({&pauseUsage, &saved.usageAfter, &saved.usageBefore});
  run->lastSavedUpdatedAt = orNull(saved.updatedAt);
  run->nextIndex = saved.nextIndexOr0();
  run->completedProductStages = listOrEmpty(saved.completedProductStages);
  run->totalSteps = stepCount(saved);

  UiRun& ref = *run;
  m_runs.emplace(ref.id, std::move(run));
  const std::string text =
      interrupted ? "Saved job was interrupted → " + runId +
                        ". No executor is running it any more; resume continues from its last saved step."
      : markedRunning ? "Saved job is marked running elsewhere → " + runId +
                            ". Watching persisted progress; do not start a duplicate executor."
                      : "Saved Tovo job restored → " + runId;
  publish(ref, lineEvent("system", text));
  // Reads the journal at once, so the past lines of a job this server does not own are buffered
  // before the first timer tick.
  syncJournal(ref);
  // A restored run that is not live keeps only the smaller ended-run buffer.
  if (!ref.live()) releaseEndedRun(ref);
  return ref;
}

void RunRegistry::reconcileSavedRun(UiRun& run, const std::optional<RunState>& given) {
  if (run.hasChild() || !run.jobRunId) return;
  RunState saved;
  if (given) {
    saved = *given;
  } else {
    // A load failure leaves the run unchanged until the next poll tries again.
    try {
      saved = records::loadRunState(run.cwd(), *run.jobRunId);
    } catch (...) {
      return;
    }
  }
  const Json updatedAt = orNull(saved.updatedAt);
  const std::string savedStatus = saved.status == RunStatus::Running && executorGone(run.cwd(), *run.jobRunId)
                                      ? INTERRUPTED_STATUS
                                      : saved.statusText();
  // Nothing is published unless the saved updatedAt or the derived status changed, so a steady job
  // costs one load per poll.
  if (updatedAt == run.lastSavedUpdatedAt && savedStatus == run.status) return;

  run.lastSavedUpdatedAt = updatedAt;
  run.lastActivityAt = saved.updatedAt.value_or(nowIso());
  run.nextIndex = saved.nextIndexOr0();
  run.completedProductStages = listOrEmpty(saved.completedProductStages);
  run.totalSteps = stepCount(saved);
  const Json usageAfter = saved.usageAfter.value_or(Json());
  const Json pauseUsage = saved.pause && saved.pause->usage ? *saved.pause->usage : Json();
  // Usage follows usageAfter, then the pause's usage; with neither, the old usage stays.
  if (!usageAfter.is_null())
    run.usage = usageAfter;
  else if (!pauseUsage.is_null())
    run.usage = pauseUsage;
  const std::string oldStatus = run.status;
  run.status = savedStatus;
  // The pause is cleared unless the state is paused; a paused state without a pause record keeps
  // the old pause.
  if (saved.status != RunStatus::Paused)
    run.pause = nullptr;
  else if (saved.pause)
    run.pause = saved.pause->toJson();

  Json progress = Json::object();
  progress["kind"] = "progress";
  progress["at"] = nowIso();
  progress["status"] = run.status;
  progress["nextIndex"] = *run.nextIndex;
  progress["totalSteps"] = *run.totalSteps;
  progress["completedProductStages"] = run.completedProductStages;
  progress["nextStep"] = nextStepLabel(saved, *run.nextIndex);
  publish(run, progress);

  const bool ended = run.status == "complete" || run.status == "failed";
  // An interrupted job ends its streams too: nothing will be heard from it until it is resumed.
  if ((ended || run.status == INTERRUPTED_STATUS) && oldStatus != run.status) {
    if (ended) run.exitCode = run.status == "complete" ? 0 : 1;
    Json state = stateEvent(run);
    state["pause"] = nullptr;
    publish(run, state);
    endClients(run);
    releaseEndedRun(run);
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
  // Clients are moved out and the member cleared before any is ended, so run.clients is empty
  // while end runs.
  std::vector<StreamClient> clients = std::move(run.clients);
  run.clients.clear();
  for (auto& client : clients)
    client.sink->end();
}

} // namespace tovo::server
