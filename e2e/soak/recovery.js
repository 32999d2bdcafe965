// The fault soak's recovery accounting: from a stand-in's records (connections, refused upgrades,
// faults; see e2e/lib/fault-venues.js) the moment each stream fault made the client fail, the
// number of consecutive failures the client had counted by then, the longest wait its backoff
// allows after them, and the client's next attempt on the same stream link.
//
// The client's backoff: the first retry after a failure waits 3 s, each further consecutive failure
// doubles the wait up to 60 s, every wait ±20 % jitter. A connection that was up 60 s (from the end
// of its opening, such as a Socket.IO handshake, to its end) starts the count over, its end being
// the first failure of the new count. A connection whose opening failed was never up and is one
// failure more. The client fails an opening that gets no answer at its 10 s log-in deadline, and
// leaves a connection that went quiet within the venue's silence limit.
'use strict';

const BACKOFF_FIRST_MS = 3000;
const BACKOFF_CAP_MS = 60000;
const BACKOFF_RESET_MS = 60000;
const JITTER = 0.2;
const SLACK_MS = 10000;
const LOGIN_DEADLINE_MS = 10000;
// The stand-in and the client see a connection start and end a moment apart (and a busy stand-in
// notes a close late): one within this of the reset limit counts as not long, the reading that
// allows the client the longer wait.
const RESET_EDGE_MS = 1000;
// Bad frames the client may read past; when it closes the connection over one, it failed then.
const READ_PAST = ['garbage', 'truncated', 'infnan'];

// The longest wait the client may take after its k-th consecutive failure.
function backoffBoundMs(k) {
  return Math.min(BACKOFF_FIRST_MS * 2 ** Math.max(0, k - 1), BACKOFF_CAP_MS) * (1 + JITTER);
}

// Whether a connection's end starts the count over: it was up long enough. `up` is when the
// stand-in saw the end of its opening (the first subscription, or the connect where the symbols ride
// in the address); a connection that never got there was never up.
function isLong(c) {
  return c.up !== null && c.up !== undefined && c.closed - c.up >= BACKOFF_RESET_MS + RESET_EDGE_MS;
}

// Consecutive failures of a stream link that ended before `before`, leaving out `own` (the
// connection or refusal of the fault being timed): connections that ended and refused upgrades,
// counted back to the end of a long connection, which is the count's first.
function consecutiveFailures(standIn, link, before, own = null) {
  const events = [];
  for (const c of standIn.connections) {
    if (c.link === link && c !== own && c.closed !== null && c.closed < before) events.push({ at: c.closed, long: isLong(c) });
  }
  for (const r of standIn.refused) if (r.link === link && r !== own && r.at < before) events.push({ at: r.at, long: false });
  events.sort((x, y) => y.at - x.at);
  let k = 0;
  for (const e of events) {
    k += 1;
    if (e.long) break;
  }
  return k;
}

// The longest a client may keep a connection that went quiet: the family's silence limit, and the
// period at which the client looks for silence where it does not time it exactly.
function silenceOf(family) {
  return family.silenceMs + (family.checkMs || 0);
}

// The moment the fault made the client fail, from which its backoff runs.
function failedAt(f, family) {
  const c = f.connection;
  const ended = c && c.closed !== null ? c.closed : Infinity;
  // A bad frame the client closed the connection over.
  if (READ_PAST.includes(f.kind) && c && c.closed !== null && c.cause === null) return c.closed;
  // A connection closed at its subscription, or one whose opening the stand-in never answers
  // (Bitbank's withheld open packet): the client fails it when it ends, at the latest at its log-in
  // deadline; one it kept longer than that is timed from the deadline.
  if (f.kind === 'close-sub' && c) return Math.min(ended, f.at + LOGIN_DEADLINE_MS);
  // A half-open connection: when the client gives it up, at the latest after its silence limit.
  if (f.kind === 'halfopen' && c) return Math.min(ended, f.at + silenceOf(family));
  return f.at;
}

// What the client owes after one stream fault: { origin, k, bound }, the bound counted from origin.
function recoveryOf(standIn, f) {
  const origin = failedAt(f, standIn.family);
  const own = f.connection || f.refusal || null;
  // The faulted connection's end is the failure; when it had been up long, it is the first of a
  // new count. One the client is still to leave ends at the failure.
  const ownLong = f.connection ? isLong({ up: f.connection.up, closed: f.connection.closed ?? origin }) : false;
  const k = ownLong ? 1 : consecutiveFailures(standIn, f.link, origin + 1, own) + 1;
  return { origin, k, bound: backoffBoundMs(k) + SLACK_MS };
}

// The client's next attempt on the fault's link after `from`: a new connection, or an upgrade the
// stand-in refused; null when none came. An attempt that a later fault spoils still counts.
function nextAttempt(standIn, f, from) {
  const times = standIn.connections.filter((c) => c.link === f.link && c.opened > from && c !== f.connection)
    .map((c) => c.opened)
    .concat(standIn.refused.filter((r) => r.link === f.link && r.at > from && r !== f.refusal).map((r) => r.at));
  return times.length === 0 ? null : Math.min(...times);
}

// A bad frame read past: the connection is still open, or a later fault of the stand-in closed it.
function survived(f) {
  return READ_PAST.includes(f.kind) && f.connection && (f.connection.closed === null || f.connection.cause !== null);
}

module.exports = {
  BACKOFF_FIRST_MS, BACKOFF_CAP_MS, BACKOFF_RESET_MS, JITTER, SLACK_MS, LOGIN_DEADLINE_MS, RESET_EDGE_MS, READ_PAST,
  backoffBoundMs, isLong, consecutiveFailures, silenceOf, failedAt, recoveryOf, nextAttempt, survived,
};
