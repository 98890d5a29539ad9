// Time windows of the history charts: stepping older/newer and the local date-time fields.

// Moves the window by half its length, older (dir -1) or newer (dir 1); never past now. The
// length is kept, so a step back from the present and one forward again land where they began.
export function shiftRange(range, dir, now) {
  const len = range.to - range.from;
  // A step that lands within a moment of now (the seconds spent looking at the older window)
  // lands at the present; such a window stays "at the present" while time runs on, so newer
  // stays disabled there.
  const want = range.to + (dir * len) / 2;
  const to = want >= now - Math.max(5000, len / 50) ? now : want;
  return { from: to - len, to, span: range.span, present: to >= now };
}

const pad = (n) => String(n).padStart(2, '0');

// Unix ms → the value of a datetime-local field (local time, minutes).
export function toLocalInput(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// The value of a datetime-local field → Unix ms (NaN when empty or unreadable).
export function fromLocalInput(v) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d)(?::(\d\d))?$/.exec(String(v || ''));
  if (!m) return NaN;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  return d.getMonth() === +m[2] - 1 ? d.getTime() : NaN;
}
