// The live state of the page: snapshots from /events, recent rings, paused streams, groups and
// capabilities from the polls. Views read it and re-render when it changes (at most a few
// times a second, however many streams report).
import { appendRing, newRing, ringFromHistory, parseTime } from './model.js';

export const live = {
  snaps: new Map(), // id → latest snapshot (paused streams: a synthetic entry)
  order: [], // ids in order of first appearance
  rings: new Map(), // id → recent ring
  thumbs: new Map(), // id → time of the latest thumbnail
  paused: new Map(), // id → stored entry of a paused stream
  groupOf: {}, // id → group name
  groupOrder: [],
  caps: null, // /api/config
  online: null, // null until the event stream first opens or fails
  captureGen: 0,
  incidents: [], // /api/incidents of the last week
  uptime: {}, // id → 24-hour uptime record
  self: null, // latest /api/self
  selfRing: [], // last 120 readings of the resource chip
  version: 0,
};

const listeners = new Set();
let timer = null;
let timerDue = 0;
let lastFlush = -Infinity;
let pendingSince = 0;
let lastChange = 0;
let spaced = false; // false until the first burst of snapshots was drawn
let listed = null; // running streams in the agent's list, once it answered
const FLUSH_MS = 500; // the agent's default refresh interval
const QUIET_MS = 30; // a burst (the initial one of /events) is drawn once it pauses

export function subscribe(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function notify() {
  live.version++;
  for (const fn of listeners) fn(live.version);
}

// Whether every running stream of the agent's list has its snapshot (unknown before the list).
function burstIn() {
  return listed !== null && live.snaps.size - live.paused.size >= listed;
}

// When the pending changes are due: once changes pause for QUIET_MS or FLUSH_MS after the first
// pending one, whichever comes first, and never sooner than FLUSH_MS after the last drawing.
// The first burst of snapshots is drawn as soon as every listed stream is in, however recently
// the page drew the answers that came before it; while it is still coming (a loaded machine
// hands it over in pieces), it is not drawn piecemeal more than once per FLUSH_MS.
function dueAt() {
  if (!spaced && listed !== null) return burstIn() ? lastChange : pendingSince + FLUSH_MS;
  const after = spaced ? lastFlush + FLUSH_MS : -Infinity;
  return Math.max(after, Math.min(lastChange + QUIET_MS, pendingSince + FLUSH_MS));
}

function arm(due, t) {
  if (timer && timerDue <= due) return;
  clearTimeout(timer);
  timerDue = due;
  timer = setTimeout(flush, Math.max(0, due - t));
}

function flush() {
  timer = null;
  const t = performance.now();
  const due = dueAt();
  // Changes came after the timer was set: wait for the burst to pause.
  if (due > t + 1) return arm(due, t);
  settle(t);
  notify();
}

// What was pending is drawn as of t.
function settle(t) {
  pendingSince = 0;
  lastFlush = t;
  if (live.snaps.size && (listed === null || burstIn())) spaced = true;
}

// The page has just drawn the whole state by itself (its first render): what was pending is in.
export function drawn() {
  clearTimeout(timer);
  timer = null;
  settle(performance.now());
}

// Marks the state changed. Views are told at most once per FLUSH_MS (see dueAt). One timer runs
// for a whole burst, however many snapshots it carries. now=true tells them at once (connection
// state), without moving the schedule of data changes.
export function changed(now = false) {
  if (now) return notify();
  const t = performance.now();
  if (!pendingSince) pendingSince = t;
  lastChange = t;
  arm(dueAt(), t);
}

export function allIds() {
  return live.order;
}

function addId(id) {
  if (!live.snaps.has(id)) live.order.push(id);
}

export function onSnapshot(s) {
  const id = s && s.SourceID;
  if (!id) return;
  addId(id);
  live.snaps.set(id, s);
  live.paused.delete(id);
  let ring = live.rings.get(id);
  if (!ring) live.rings.set(id, (ring = newRing()));
  appendRing(ring, s);
  changed();
}

export function onHistory(h) {
  if (!h || !h.source) return;
  live.rings.set(h.source, ringFromHistory(h));
  changed();
}

// The recent ring of a stream the first burst left out, asked for once per page.
const recentAsked = new Set();
export async function ensureRecent(id) {
  if (!id || recentAsked.has(id)) return;
  recentAsked.add(id);
  const r = await api('/api/recent?id=' + encodeURIComponent(id));
  if (!r?.ok || !r.data) return;
  // Snapshots that arrived after the answer was made stay in the ring.
  const old = live.rings.get(id);
  const ring = ringFromHistory(r.data);
  if (old) for (let i = 0; i < old.t.length; i++) if (!ring.t.length || old.t[i] > ring.t[ring.t.length - 1]) for (const k of Object.keys(ring)) ring[k].push(old[k][i]);
  live.rings.set(id, ring);
  changed();
}

export function forget(id) {
  live.snaps.delete(id);
  live.rings.delete(id);
  live.thumbs.delete(id);
  live.order = live.order.filter((x) => x !== id);
  changed();
}

// Paused streams come from /api/streams: each gets a synthetic entry; entries of streams no
// longer paused are dropped. The list also tells how many snapshots the first burst brings.
export function setPaused(list) {
  listed = (list || []).filter((e) => e && e.url && !e.paused).length;
  const now = new Set();
  for (const e of list || []) {
    if (!e || !e.paused || !e.url) continue;
    now.add(e.url);
    live.paused.set(e.url, e);
    if (!live.snaps.has(e.url) || live.snaps.get(e.url).paused) {
      addId(e.url);
      live.snaps.set(e.url, { SourceID: e.url, URI: e.url, Name: e.name || '', paused: true });
    }
  }
  for (const id of [...live.paused.keys()]) {
    if (now.has(id)) continue;
    live.paused.delete(id);
    if (live.snaps.get(id)?.paused) forget(id);
  }
  changed();
}

let source = null;
let retry = null;

// The handlers of each kind of event of the stream.
const handlers = {
  message: (data) => {
    try {
      onSnapshot(JSON.parse(data));
    } catch {
      // a frame that is not JSON is skipped
    }
  },
  history: (data) => {
    try {
      onHistory(JSON.parse(data));
    } catch {
      // skipped as above
    }
  },
  removed: (data) => forget(data),
  thumb: (data) => {
    live.thumbs.set(data, Date.now());
    changed();
  },
  capture: () => {
    live.captureGen++;
    changed();
  },
};

// The stream the page head opened (boot.js) for the same history, when it is still usable: its
// kept messages are handled in order and it becomes the page's connection.
function adoptEarly(selected) {
  const early = window.__swEarlyEvents;
  window.__swEarlyEvents = null;
  if (!early || early.history !== selected || early.source.readyState === EventSource.CLOSED) {
    early?.source.close();
    return null;
  }
  const kept = early.kept;
  early.kept = null;
  for (const [type, data] of kept) handlers[type](data);
  return early.source;
}

// One event-source connection for the page's life; when the browser gives up on it (an error
// answer), a new one is opened a few seconds later.
// The first burst carries every snapshot but only the history of the stream the page will show
// (the one selected last time, if any); the others come from /api/recent when shown.
export function connect(selected = '') {
  if (retry) clearTimeout(retry);
  if (selected) recentAsked.add(selected);
  source = adoptEarly(selected) || new EventSource('/events?history=' + encodeURIComponent(selected || ''));
  if (source.readyState === EventSource.OPEN) {
    live.online = true;
    changed();
  }
  // (An adopted stream's own listeners have stopped keeping; these take over.)
  for (const type of Object.keys(handlers)) if (type !== 'message') source.addEventListener(type, (e) => handlers[type](e.data));
  source.onopen = () => {
    // Drawn with the first burst that follows at once; only a lost connection is drawn at once.
    live.online = true;
    changed();
  };
  source.onerror = () => {
    live.online = false;
    changed(true);
    if (source.readyState === EventSource.CLOSED) retry = setTimeout(() => connect(selected), 3000);
  };
  source.onmessage = (e) => handlers.message(e.data);
}

// Same-origin JSON request; any failure gives null (the next poll tries again).
export async function api(path, opts = {}) {
  try {
    const init = { method: opts.method || 'GET', headers: {}, credentials: 'same-origin' };
    if (opts.body !== undefined) {
      init.body = JSON.stringify(opts.body);
      init.headers['Content-Type'] = 'application/json';
    }
    const r = await fetch(path, init);
    if (r.status === 401 && live.caps?.auth) {
      location.href = '/login';
      return null;
    }
    const text = await r.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = { error: text.trim() };
    }
    return { ok: r.ok, status: r.status, data };
  } catch {
    return null;
  }
}

export const snapTime = (s) => parseTime(s?.At);
