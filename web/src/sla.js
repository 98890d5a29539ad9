// The 24-hour availability of a stream from its uptime record (/api/uptime?since=24h).
import { fmtNum } from './model.js';

const DAY = 86400;

// null when nothing was monitored; else the ratio as a percentage with two decimals, whether the
// day was only partly covered (a minute of slack for the start of the window), and the shares of
// the window that were on air, degraded and off air.
export function slaFigures(u) {
  if (!u || !(u.monitored_seconds > 0)) return null;
  const monitored = u.monitored_seconds;
  const degraded = Math.max(0, u.degraded_seconds || 0);
  const available = Math.max(0, u.available_seconds || 0);
  const share = (x) => Math.min(1, Math.max(0, x / monitored));
  return {
    pct: fmtNum(Math.min(1, Math.max(0, u.ratio || 0)) * 100, 2),
    partial: monitored < DAY - 60,
    monitored,
    degraded,
    okShare: share(available - degraded),
    degShare: share(degraded),
    offShare: share(monitored - available),
  };
}
