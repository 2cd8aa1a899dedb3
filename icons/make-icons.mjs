#!/usr/bin/env node
// Draws the zun.velto logo (an ink "Z" whose lower bar ends in an arrow, on the signal
// yellow) and writes logo.png (1024 x 1024) and the bundle icon icon.icns beside this
// script. Run: node icons/make-icons.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './png.mjs';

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

/** An 8-bit RGB PNG of the logo at the given size. */
function logoPng(size) {
  const coverage = rasterize(size);
  const pixels = new Uint8Array(size * size * 3);
  for (let i = 0; i < size * size; i++) {
    const a = Math.min(1, coverage[i]);
    for (let c = 0; c < 3; c++) {
      pixels[i * 3 + c] = Math.round(SIGNAL[c] * (1 - a) + INK[c] * a);
    }
  }
  return encodePng({ width: size, height: size, channels: 3, pixels });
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
