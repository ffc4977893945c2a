#pragma once

#include "core/json.hpp"
#include "records/run_state_record.hpp"
#include "server/launch_lock.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovo::server {

class Exchange;
class EventSink;
class EventLoop;
class Timer;
struct RunChild;

inline constexpr size_t REPLAY_BUFFER_EVENTS = 1200;
// A run's replay buffer also keeps at most this many bytes of frames: a replay of all of it fits
// what one client may have queued, however long the lines, and a run holds no more than this.
inline constexpr size_t REPLAY_BUFFER_BYTES = 8 * 1024 * 1024;
// What a run whose child has ended keeps for a late watcher; its journal keeps every line.
inline constexpr size_t ENDED_RUN_BUFFER_BYTES = 256 * 1024;
inline constexpr std::int64_t HEARTBEAT_MS = 5000;
inline constexpr std::int64_t JOURNAL_POLL_MS = 350;
inline constexpr std::int64_t STATE_POLL_MS = 1500;
// The status of a UI run whose job is saved as running while no executor drives it any more.
inline constexpr const char* INTERRUPTED_STATUS = "interrupted";

// A buffered live event, kept as its ready SSE frame (shared by every client it goes to).
struct BufferedEvent {
  std::string id;
  bool isState = false;
  std::shared_ptr<const std::string> frame;
};

struct StreamClient {
  std::shared_ptr<EventSink> sink;
  std::unique_ptr<Timer> heartbeat;
};

// Ids already mirrored from a journal; the oldest are forgotten beyond a fixed count so a long
// job cannot grow the set without end.
class SeenIds {
public:
  bool insert(const std::string& id);

private:
  std::set<std::string> m_ids;
  std::deque<std::string> m_order;
};

// One run the server started or was asked to show. Lives for the life of the server.
struct UiRun {
  UiRun();
  ~UiRun();
  UiRun(const UiRun&) = delete;
  UiRun& operator=(const UiRun&) = delete;

  std::string id;
  std::optional<std::string> jobRunId;
  std::string status = "starting";
  std::string startedAt;
  std::string lastActivityAt;
  std::deque<BufferedEvent> lines;
  size_t lineBytes = 0;       // of the frames in `lines`
  size_t forgottenEvents = 0; // dropped from the front of `lines` to keep it within its bounds
  std::vector<StreamClient> clients;
  std::optional<int> exitCode;
  Json context = Json::object();
  Json pause;
  Json usage;
  std::unique_ptr<RunChild> child;
  bool isOwner = false;
  std::int64_t journalOffset = 0;
  bool journalFollowed = false; // the journal has been read from (its start set near its end)
  SeenIds seenJournalIds;
  Json lastSavedUpdatedAt;
  std::optional<std::int64_t> nextIndex;
  Json completedProductStages; // null until a saved state was taken over
  std::optional<std::int64_t> totalSteps;
  bool continuing = false;
  UiLaunchLock lock;
  // "Continue automatically when capacity returns": the user's wish for a capacity pause, the
  // time of the next capacity check and its timer. Cleared once the run continued.
  bool autoContinue = false;
  std::string autoContinueAt;
  std::unique_ptr<Timer> autoContinueTimer;

  std::string cwd() const { return stringOr(context, "cwd"); }
  bool hasChild() const { return child != nullptr; }
  bool live() const { return status == "running" || status == "starting"; }
};

// How children are started: the program (this executable unless overridden) and the directory
// the server started in.
struct ChildSettings {
  std::string program;
  // The program that relays the child's output into its journal (this one): it outlives a server
  // that dies, so no line the child prints afterwards is lost.
  std::string relayProgram;
};

// GET /api/run/<id> taken on the event thread (the frames shared, not copied) and printed on a
// worker: the members before `lines`, the buffered frames, the members after.
struct FullRecordParts {
  Json head = Json::object();
  std::vector<std::shared_ptr<const std::string>> frames;
  Json tail = Json::object();
};
// The answer's text, as the compact JSON of the whole record would print.
std::string printFullRecord(const FullRecordParts& parts);

// The UI run registry with run supervision and the live stream, all on the event thread.
class RunRegistry {
public:
  RunRegistry(EventLoop& eventLoop, ChildSettings settings);
  ~RunRegistry();
  RunRegistry(const RunRegistry&) = delete;
  RunRegistry& operator=(const RunRegistry&) = delete;

  // The stream (350 ms) and sync (1500 ms) timers.
  void startTimers();
  UiRun* find(const std::string& id);
  // Whether any UI run of this server with this job run id has a running child.
  bool hasLiveChildFor(const std::string& jobRunId) const;
  // A run of this server whose child is at work in the folder, or nullptr.
  const UiRun* liveRunIn(const std::string& folder) const;
  // Whether nothing drives the job any more: no child of this server may be running it and no
  // live process holds its execution lock. A job saved as running is then interrupted.
  bool executorGone(const std::string& folder, const std::string& jobRunId) const;

  UiRun& newRunState(const Json& context, const std::optional<std::string>& jobRunId = std::nullopt);
  // Takes the UI launch lock (runs with a job run id, unless `run.lock` holds it already) and
  // starts the child; throws on refusal or when the program cannot be started.
  void spawnIntoState(UiRun& run, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnv = {});
  Json publish(UiRun& run, Json event, bool fromJournal = false);
  // One complete output line of a child: a marker of the job the run executes is taken in, every
  // other line (a marker naming another job included) published.
  void emitLine(UiRun& run, const std::string& stream, const std::string& line);
  // A line event the output relay handed on, journaled by the relay when the job was known.
  void emitRelayed(UiRun& run, Json event);
  void syncJournal(UiRun& run);
  UiRun& attachSavedRun(const std::string& folder, const records::RunState& saved);
  // Follows the saved state (loaded when not given); nothing while a child runs.
  void reconcileSavedRun(UiRun& run, const std::optional<records::RunState>& saved = std::nullopt);
  // The live event stream of GET /api/run/<id>/events.
  void openStream(UiRun& run, const std::shared_ptr<Exchange>& exchange);

  // The answers of GET /api/run/<id>/status and GET /api/run/<id>.
  Json progressRecord(const UiRun& run) const;
  Json fullRecord(const UiRun& run) const;
  FullRecordParts fullRecordParts(const UiRun& run) const;

private:
  friend struct RunChild;
  void takeLine(UiRun& run, Json event, bool journaled);
  // Lets go of all but the newest frames of a run that has ended.
  void releaseEndedRun(UiRun& run);
  void takeRelayed(UiRun& run, std::string_view text, size_t length);
  void finishChild(UiRun& run, int exitCode);
  void endClients(UiRun& run);
  void removeClient(const std::string& runId, const EventSink* sink);
  Json stateEvent(const UiRun& run) const;

  EventLoop& m_eventLoop;
  ChildSettings m_settings;
  std::map<std::string, std::unique_ptr<UiRun>> m_runs;
  std::unique_ptr<Timer> m_streamTimer;
  std::unique_ptr<Timer> m_syncTimer;
};

// {enabled, nextCheckAt} of the run's wish to continue by itself when capacity returns.
Json autoContinueRecord(const UiRun& run);
// A system line event {kind "line", at, stream "system", line}.
Json systemLineEvent(const std::string& text);
// The run context of a saved run state (approve, resume, attach).
Json contextFromSavedState(const std::string& folder, const records::RunState& saved);
// The label of the execution step at `nextIndex`: productStageName, else name; null when none.
Json nextStepLabel(const records::RunState& saved, std::int64_t nextIndex);

} // namespace tovo::server
