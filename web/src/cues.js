// The SCTE-35 cue chart: one bar per cue with its pre-roll, the time between the cue's arrival
// and its splice point.

// A cue that is neither immediate nor announced ahead of its splice point.
export const isLate = (c) => !c.Immediate && (!c.HasPreRoll || c.PreRollMs < 0);

// Bars of pre-roll seconds per cue, oldest on the left; late cues (no or negative pre-roll while
// not immediate) hang below the axis.
export function cueBars(cues, width, height) {
  const n = cues.length;
  if (!n) return [];
  const pre = cues.map((c) => (c.HasPreRoll ? c.PreRollMs / 1000 : 0));
  const max = Math.max(1, ...pre.map(Math.abs));
  const mid = height * 0.7;
  // Bars share the width evenly (20 px at most each) with a small gap between them.
  const step = Math.min(20, (width - 4) / n);
  const w = step - Math.min(2, step / 4);
  return cues.map((c, i) => {
    const v = pre[i];
    const late = isLate(c);
    const hgt = late && v >= 0 ? 4 : (Math.abs(v) / max) * (v < 0 ? height - mid - 2 : mid - 4);
    return { x: 2 + i * step, y: v < 0 || late ? mid : mid - hgt, w, h: Math.max(2, hgt), cls: late ? 'late' : c.OutOfNetwork ? 'out' : 'in', c };
  });
}
