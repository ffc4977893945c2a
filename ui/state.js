// The page's one state object: what the panels share about the chosen project, the forecast,
// the followed run and its live stream. Modules change its members; none keeps a copy.

export const state = {
  liveEventStream: null,
  liveEventIds: new Set(),
  lastEventId: null,
  liveProgressIndex: 0,
  liveProgressTotal: 0,
  liveProductCurrent: 'Waiting for an objective',
  currentStatus: null,
  currentRun: null,
  currentForecast: null,
  currentResumable: null,
  runStartedAt: null,
  runEndedAt: null,
  clockProvisional: false,
  lastActivityAt: null,
  // When the live stream last said anything, heartbeats included: a provider may be quiet for
  // minutes while the stream stays healthy.
  lastStreamAt: null,
  currentBrowsePath: null,
  // Each listing or search the finder asks for takes a ticket; an answer that arrives after a newer
  // request was made is dropped, so a slow listing never replaces the results of a later search.
  finderTicket: 0,
  lastRunWorkspace: null,
  capacityUsage: null,
  currentPause: null,
  capacityReserve: null,
  capacityReady: false,
  betaDiagnostics: null,
  feedbackOutcome: null,
  runStateValue: 'idle',
  logFresh: true,
  streamLost: false,
  // The event the page last had when its stream broke, until a reconnect or the run's end has looked
  // for a gap after it. The browser reconnects after that event, and the server replays from there
  // if it still holds it; if it does not, the lines in between are lost to this tab, and the page
  // says so instead of leaving a silent gap.
  gapCheckAfter: null,
  // A found gap is told once the replay of what the server kept has shown (its last event id), so
  // the notice lands after the replayed lines, in view, not above them.
  gapNoticeAfter: null,
  continueBusy: false,
  copyBusy: false,
  usageSeq: 0,
  capacityTimer: null,
  capacityAlertMessage: null,
  // The latest run-out projections (the usage answer's `runOut`) and the provider they are of.
  runOutProvider: null,
  runOutList: [],
  // Escape leaves the choice for later: the dialog is not offered again in this page.
  consentDismissed: false,
  allowanceTimer: null,
  allowanceRun: null,
  allowanceTurns: 0,
  autoContinueState: null,
  autoContinueBusy: false,
  preferences: null,
};
