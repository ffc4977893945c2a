/*
 * Serves a run's live event stream and builds JSON records of a run. openStream replays the
 * buffered frames after the client's resume point and sends a snapshot. A finished run then gets
 * its state event and the stream ends; a live run registers the client in run.clients with a
 * heartbeat timer, and the stream's close callback removes it again through removeClient.
 * fullRecordParts splits a record into a head object, the raw frames and a tail object.
 * printFullRecord splices the frames' data lines between them as a "lines" array without parsing
 * them.
 */
#include "server/ui_runs.hpp"

#include "core/clock.hpp"
#include "server/event_loop.hpp"
#include "server/http_server.hpp"
#include "server/live_events.hpp"

namespace tovo::server {

void RunRegistry::removeClient(const std::string& runId, const EventSink* sink) {
  UiRun* run = find(runId);
  if (!run) return;
  std::erase_if(run->clients, [sink](const StreamClient& c) { return c.sink.get() == sink; });
}

void RunRegistry::openStream(UiRun& run, const std::shared_ptr<Exchange>& exchange) {
  // When this process does not own the run, syncJournal and reconcileSavedRun are called first, so
  // the lines and status read below include what they bring in.
  if (!run.isOwner) {
    syncJournal(run);
    reconcileSavedRun(run);
  }
  // The Last-Event-ID header takes precedence over the "after" query parameter; an empty result
  // means the whole buffer is replayed.
  const auto resumeId =
      exchange->request().header("last-event-id").value_or(exchange->request().param("after").value_or(""));
  // The close callback has to exist before the sink does, so it reads the sink's address through
  // this shared holder, which is filled in just below; it captures the run id by value rather than
  // the UiRun.
  auto holder = std::make_shared<const EventSink*>(nullptr);
  const std::string runId = run.id;
  auto sink = exchange->openEventStream([this, runId, holder] { removeClient(runId, *holder); });
  // No sink was opened, so nothing is sent and no client is registered.
  if (!sink) return;
  *holder = sink.get();

  auto from = run.lines.begin();
  // An id that is not found leaves `from` at the start: with lines a, b, c, resuming at b replays
  // only c, while resuming at an unknown id replays all three.
  if (!resumeId.empty())
    for (auto it = run.lines.begin(); it != run.lines.end(); ++it)
      if (it->id == resumeId) {
        from = std::next(it);
        break;
      }
  // Buffered state lines are never replayed; a finished run gets one fresh stateEvent after the
  // snapshot instead.
  for (auto it = from; it != run.lines.end(); ++it)
    if (!it->isState) sink->send(it->frame);

  Json snapshot = Json::object();
  snapshot["kind"] = "snapshot";
  snapshot["at"] = nowIso();
  snapshot["status"] = run.status;
  snapshot["nextIndex"] = run.nextIndex.value_or(0);
  snapshot["totalSteps"] = run.totalSteps.value_or(0);
  snapshot["completedProductStages"] =
      run.completedProductStages.is_array() ? run.completedProductStages : Json::array();
  snapshot["startedAt"] = run.startedAt;
  snapshot["lastActivityAt"] = run.lastActivityAt;
  snapshot["jobRunId"] = orNull(run.jobRunId);
  sink->send(std::make_shared<const std::string>(sseFrame(snapshot, false)));

  // A run that is not live is never registered, so it gets no heartbeat and is not listed in
  // run.clients.
  if (!run.live()) {
    sink->send(std::make_shared<const std::string>(sseFrame(stateEvent(run), false)));
    sink->end();
    return;
  }
  // A sink that closed during the replay is not registered.
  if (sink->closed()) return;
  StreamClient client;
  client.sink = sink;
  UiRun* target = &run;
  const EventSink* raw = sink.get();
  // The timer holds raw pointers, so each tick looks the client up by its sink's address. Once
  // removeClient has erased the client, the tick sends nothing.
  client.heartbeat = m_eventLoop.every(HEARTBEAT_MS, [target, raw] {
    if (!target->live()) return;
    Json beat = Json::object();
    beat["kind"] = "heartbeat";
    beat["at"] = nowIso();
    beat["lastActivityAt"] = target->lastActivityAt;
    for (const auto& c : target->clients)
      if (c.sink.get() == raw) {
        // Holds a reference to the sink for the duration of send, in case sending leads to the
        // close callback erasing this client and its sink from run.clients.
        auto keep = c.sink;
        keep->send(std::make_shared<const std::string>(sseFrame(beat, false)));
        return;
      }
  });
  run.clients.push_back(std::move(client));
}

Json RunRegistry::progressRecord(const UiRun& run) const {
  Json r = Json::object();
  r["id"] = run.id;
  r["jobRunId"] = orNull(run.jobRunId);
  r["status"] = run.status;
  r["lastActivityAt"] = run.lastActivityAt;
  // Unlike the snapshot, which sends 0, a missing nextIndex is sent here as null.
  r["nextIndex"] = orNull(run.nextIndex);
  r["completedProductStages"] =
      run.completedProductStages.is_array() ? run.completedProductStages : Json::array();
  r["pause"] = run.pause;
  r["autoContinue"] = autoContinueRecord(run);
  return r;
}

FullRecordParts RunRegistry::fullRecordParts(const UiRun& run) const {
  FullRecordParts parts;
  parts.head["id"] = run.id;
  parts.head["jobRunId"] = orNull(run.jobRunId);
  parts.head["status"] = run.status;
  parts.head["exitCode"] = orNull(run.exitCode);
  parts.head["startedAt"] = run.startedAt;
  parts.head["lastActivityAt"] = run.lastActivityAt;
  parts.head["nextIndex"] = orNull(run.nextIndex);
  parts.head["completedProductStages"] = run.completedProductStages;
  parts.frames.reserve(run.lines.size());
  for (const auto& buffered : run.lines)
    parts.frames.push_back(buffered.frame);
  parts.tail["context"] = run.context;
  parts.tail["pause"] = run.pause;
  parts.tail["usage"] = run.usage;
  parts.tail["autoContinue"] = autoContinueRecord(run);
  return parts;
}

Json RunRegistry::fullRecord(const UiRun& run) const {
  // Round-trips through the printed text so that this record matches printFullRecord's output
  // exactly.
  return Json::parse(printFullRecord(fullRecordParts(run)));
}

std::string printFullRecord(const FullRecordParts& parts) {
  // Each frame holds its event printed on one line after "data: ": the lines are copied as they
  // are, so the answer reads exactly as if the events had been parsed and printed again.
  std::string head = dumpLine(parts.head);
  const std::string tail = dumpLine(parts.tail);
  // Each frame is longer than the part copied from it (at least its "data: " prefix), so its size
  // also covers the comma before it. The 16 extra bytes cover ",\"lines\":[" and "],".
  size_t size = head.size() + tail.size() + 16;
  for (const auto& frame : parts.frames)
    size += frame->size();
  std::string out;
  out.reserve(size);
  // For example, head {"id":"r1"}, one frame "data: {\"a\":1}\n\n" and tail {"pause":null} give
  // {"id":"r1","lines":[{"a":1}],"pause":null}.
  head.pop_back(); // its closing brace
  out += head;
  out += ",\"lines\":[";
  bool first = true;
  for (const auto& frame : parts.frames) {
    const size_t data = frame->find("data: ");
    // A frame with no data line is skipped without adding a comma.
    if (data == std::string::npos) continue;
    const size_t from = data + 6;
    const size_t end = frame->find('\n', from);
    if (!first) out += ',';
    first = false;
    out.append(*frame, from, (end == std::string::npos ? frame->size() : end) - from);
  }
  out += "],";
  out.append(tail, 1, std::string::npos); // without its opening brace
  return out;
}

} // namespace tovo::server
