#!/usr/bin/env node
// Draws the zun.velto logo (an ink "Z" whose lower bar ends in an arrow, on the signal
// yellow) and writes logo.png (1024 x 1024) and the bundle icon icon.icns beside this
// script. Run: node icons/make-icons.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const SIGNAL = [0xf5, 0xff, 0x3d];
const INK = [0x12, 0x13, 0x10];

// The glyph in a 1024-unit square, one closed outline.
const GLYPH = [
  [237, 232], [737, 232], [737, 352], [415, 612], [655, 612], [655, 552],
  [792, 672], [655, 792], [655, 732], [237, 732], [237, 612], [559, 352],
  [237, 352],
];

/** Coverage (0..1) of the glyph per pixel, by 4 x 4 supersampled scanline fill. */
function rasterize(size) {
  const ss = 4;
  const scale = (size * ss) / 1024;
  const pts = GLYPH.map(([x, y]) => [x * scale, y * scale]);
  const coverage = new Float32Array(size * size);
  const width = size * ss;
  for (let sy = 0; sy < size * ss; sy++) {
    const y = sy + 0.5;
    const crossings = [];
    for (let i = 0; i < pts.length; i++) {
      const [x0, y0] = pts[i];
      const [x1, y1] = pts[(i + 1) % pts.length];
      if ((y0 <= y && y < y1) || (y1 <= y && y < y0)) {
        crossings.push(x0 + ((y - y0) / (y1 - y0)) * (x1 - x0));
      }
    }
    crossings.sort((a, b) => a - b);
    for (let k = 0; k + 1 < crossings.length; k += 2) {
      const from = Math.max(0, Math.ceil(crossings[k] - 0.5));
      const to = Math.min(width - 1, Math.floor(crossings[k + 1] - 0.5));
      for (let sx = from; sx <= to; sx++) {
        coverage[Math.floor(sy / ss) * size + Math.floor(sx / ss)] += 1 / (ss * ss);
      }
    }
  }
  return coverage;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** An 8-bit RGB PNG of the logo at the given size. */
function logoPng(size) {
  const coverage = rasterize(size);
  const raw = Buffer.alloc(size * (size * 3 + 1));
  for (let y = 0; y < size; y++) {
    const row = y * (size * 3 + 1);
    raw[row] = 0; // filter: none
    for (let x = 0; x < size; x++) {
      const a = Math.min(1, coverage[y * size + x]);
      for (let c = 0; c < 3; c++) {
        raw[row + 1 + x * 3 + c] = Math.round(SIGNAL[c] * (1 - a) + INK[c] * a);
      }
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // colour type: RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** The ICNS container: "icns", total length, then (type, length, PNG data) entries. */
function icns(entries) {
  const parts = entries.map(([type, data]) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'ascii');
    head.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([head, data]);
  });
  const body = Buffer.concat(parts);
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'ascii');
  head.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([head, body]);
}

const here = dirname(fileURLToPath(import.meta.url));
const png1024 = logoPng(1024);
writeFileSync(join(here, 'logo.png'), png1024);
writeFileSync(
  join(here, 'icon.icns'),
  icns([
    ['ic07', logoPng(128)],
    ['ic08', logoPng(256)],
    ['ic09', logoPng(512)],
    ['ic10', png1024],
  ]),
);
console.log('make-icons: wrote icons/logo.png and icons/icon.icns');
