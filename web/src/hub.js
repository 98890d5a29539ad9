// The hub reporting state shown by the hub chip and the resource panel, from /api/hub.
import { parseTime } from './model.js';

// null without a hub reporter; else {state: "ok" | "failing" | "waiting", agoMs, err, pending,
// capped}. A reporter that never posted successfully is "waiting" until its first failure.
export function hubState(h, now) {
  if (!h || !h.enabled) return null;
  const ok = parseTime(h.last_ok);
  const okKnown = Number.isFinite(ok) && ok > 0;
  const base = { pending: h.pending || 0, capped: !!h.pending_capped, err: h.last_err || '', agoMs: okKnown ? Math.max(0, now - ok) : null };
  if (h.failures > 0 || h.last_err) return { ...base, state: 'failing' };
  return { ...base, state: okKnown ? 'ok' : 'waiting' };
}
