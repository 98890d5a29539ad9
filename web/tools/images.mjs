// Draws the product's images (application icon and maker's logo) as PNG files.
// Shapes are rasterised with 4x4 supersampling; PNG is written with zlib, no dependency.
import { deflateSync } from 'node:zlib';

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

export function encodePNG(w, h, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    for (let x = 0; x < w * 4; x++) raw[y * (w * 4 + 1) + 1 + x] = rgba[y * w * 4 + x];
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A canvas that composites shapes given as inside(x, y) predicates (source-over).
class Canvas {
  constructor(w, h) {
    this.w = w;
    this.h = h;
    this.px = new Float64Array(w * h * 4);
  }
  fill(inside, [r, g, b, a = 1]) {
    const S = 4;
    for (let y = 0; y < this.h; y++) {
      for (let x = 0; x < this.w; x++) {
        let n = 0;
        for (let sy = 0; sy < S; sy++)
          for (let sx = 0; sx < S; sx++) if (inside(x + (sx + 0.5) / S, y + (sy + 0.5) / S)) n++;
        if (!n) continue;
        const k = (n / (S * S)) * a;
        const i = (y * this.w + x) * 4;
        const da = this.px[i + 3];
        const oa = k + da * (1 - k);
        for (const [c, v] of [[0, r], [1, g], [2, b]])
          this.px[i + c] = oa ? (v * k + this.px[i + c] * da * (1 - k)) / oa : 0;
        this.px[i + 3] = oa;
      }
    }
  }
  png() {
    const out = new Uint8Array(this.w * this.h * 4);
    for (let i = 0; i < out.length; i++)
      out[i] = Math.round(Math.min(1, Math.max(0, this.px[i])) * 255);
    return encodePNG(this.w, this.h, out);
  }
}

const hex = (s, a = 1) => [1, 3, 5].map((i) => parseInt(s.slice(i, i + 2), 16) / 255).concat(a);
const roundRect = (x0, y0, x1, y1, r) => (x, y) => {
  const dx = Math.max(x0 + r - x, 0, x - (x1 - r));
  const dy = Math.max(y0 + r - y, 0, y - (y1 - r));
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && dx * dx + dy * dy <= r * r;
};
const disc = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
// Ring segment opening upwards between the angles a0..a1 (radians, 0 = up).
const arc = (cx, cy, r, w, span) => (x, y) => {
  const d = Math.hypot(x - cx, y - cy);
  const ang = Math.abs(Math.atan2(x - cx, cy - y));
  return Math.abs(d - r) <= w / 2 && ang <= span;
};
const segment = (ax, ay, bx, by, w) => (x, y) => {
  const vx = bx - ax, vy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy)));
  return Math.hypot(x - ax - t * vx, y - ay - t * vy) <= w / 2;
};

// Application icon: a mast with three signal arcs on the accent tile. Drawn at 48 px for
// sharp display at 24 px on dense screens.
export function appIcon() {
  const c = new Canvas(48, 48);
  c.fill(roundRect(1, 1, 47, 47, 10), hex('#0f1a24'));
  c.fill(roundRect(1, 1, 47, 47, 10), hex('#19c3a6', 0.18));
  for (const [r, a] of [[8, 0.95], [14, 0.75], [20, 0.55]]) c.fill(arc(24, 22, r, 3.2, 0.85), hex('#19c3a6', a));
  c.fill(disc(24, 22, 3.6), hex('#e9fbf7'));
  c.fill(segment(24, 24, 17, 41, 3.2), hex('#e9fbf7'));
  c.fill(segment(24, 24, 31, 41, 3.2), hex('#e9fbf7'));
  c.fill(segment(19.5, 35, 28.5, 35, 2.4), hex('#e9fbf7'));
  return c.png();
}

// 5x7 glyphs for the maker's wordmark.
const GLYPHS = {
  K: ['10001', '10010', '10100', '11000', '10100', '10010', '10001'],
  E: ['11111', '10000', '10000', '11110', '10000', '10000', '11111'],
  L: ['10000', '10000', '10000', '10000', '10000', '10000', '11111'],
  V: ['10001', '10001', '10001', '10001', '01010', '01010', '00100'],
  O: ['01110', '10001', '10001', '10001', '10001', '10001', '01110'],
  A: ['01110', '10001', '10001', '11111', '10001', '10001', '10001'],
  B: ['11110', '10001', '10001', '11110', '10001', '10001', '11110'],
  S: ['01111', '10000', '10000', '01110', '00001', '00001', '11110'],
  ' ': ['00000', '00000', '00000', '00000', '00000', '00000', '00000'],
};

// Maker's logo: a hexagonal mark and the wordmark "KELVO LABS", in the theme's ink.
export function makerLogo(ink, accent) {
  const text = 'KELVO LABS';
  const cell = 3, gap = 1, h = 40, markW = 40;
  const w = markW + text.length * (5 * cell + cell * gap) + 4;
  const c = new Canvas(w, h);
  const hexagon = (cx, cy, r) => (x, y) => {
    const dx = Math.abs(x - cx), dy = Math.abs(y - cy);
    return dy <= (r * Math.sqrt(3)) / 2 && dx * Math.sqrt(3) + dy <= r * Math.sqrt(3);
  };
  c.fill(hexagon(18, 20, 16), hex(accent));
  c.fill(segment(13, 12, 13, 28, 3), hex('#ffffff'));
  c.fill(segment(14, 20, 23, 12, 3), hex('#ffffff'));
  c.fill(segment(15, 19, 23, 28, 3), hex('#ffffff'));
  let x0 = markW;
  const y0 = Math.round((h - 7 * cell) / 2);
  for (const ch of text) {
    const g = GLYPHS[ch];
    for (let gy = 0; gy < 7; gy++)
      for (let gx = 0; gx < 5; gx++)
        if (g[gy][gx] === '1') {
          const px = x0 + gx * cell, py = y0 + gy * cell;
          c.fill((x, y) => x >= px && x < px + cell && y >= py && y < py + cell, hex(ink));
        }
    x0 += 5 * cell + cell * gap;
  }
  return c.png();
}

export function allImages() {
  return {
    'app.png': appIcon(),
    'kelvo-labs.png': makerLogo('#e6edf3', '#19c3a6'),
    'kelvo-labs-light.png': makerLogo('#1b2430', '#0f8f7a'),
  };
}
