// The icon step of the package build: reading the logo and reducing it to the theme sizes.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { deflateSync } from 'node:zlib';

import { decodePng, downscale, encodePng } from '../../icons/png.mjs';

const image = (width, height, channels, values) => ({ width, height, channels, pixels: Uint8Array.from(values) });

describe('icon images', () => {
  test('a written image reads back the same, RGB and RGBA', () => {
    for (const original of [image(2, 1, 3, [1, 2, 3, 250, 251, 252]), image(1, 2, 4, [0, 10, 20, 30, 255, 0, 128, 64])]) {
      assert.deepEqual(decodePng(encodePng(original)), original);
    }
  });

  test('rows written with the Sub, Up and Paeth filters read back as pixels', () => {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(2, 0);
    header.writeUInt32BE(3, 4);
    header[8] = 8;
    header[9] = 2;
    const rows = [
      [1, 10, 20, 30, 5, 5, 5], // Sub: (10,20,30) (15,25,35)
      [2, 10, 10, 10, 15, 15, 15], // Up: (20,30,40) (30,40,50)
      [4, 5, 5, 5, 10, 10, 10], // Paeth: (25,35,45) (40,50,60)
    ];
    const chunk = (type, data) => {
      const head = Buffer.alloc(8);
      head.writeUInt32BE(data.length, 0);
      head.write(type, 4, 'ascii');
      return Buffer.concat([head, data, Buffer.alloc(4)]); // the reader skips the CRC
    };
    const file = Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', header),
      chunk('IDAT', deflateSync(Buffer.from(rows.flat()))),
      chunk('IEND', Buffer.alloc(0)),
    ]);
    assert.deepEqual(decodePng(file), image(2, 3, 3, [10, 20, 30, 15, 25, 35, 20, 30, 40, 30, 40, 50, 25, 35, 45, 40, 50, 60]));
  });

  test('reduction averages the source area each pixel covers', () => {
    const cases = [
      // [source, size, expected pixels]
      [image(2, 2, 3, [0, 0, 0, 100, 100, 100, 200, 200, 200, 60, 60, 60]), 1, [90, 90, 90]],
      // 3 -> 2: each output pixel covers one and a half source pixels.
      [image(3, 3, 3, Array.from({ length: 9 }, (_, i) => [[0, 90, 180][i % 3], 0, 255]).flat()), 2,
        [30, 0, 255, 150, 0, 255, 30, 0, 255, 150, 0, 255]],
      [image(2, 2, 4, [255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 255, 0]), 1, [128, 0, 128, 128]],
    ];
    for (const [source, size, expected] of cases) {
      assert.deepEqual(downscale(source, size), image(size, size, source.channels, expected));
    }
    assert.throws(() => downscale(image(1, 1, 3, [0, 0, 0]), 2), /cannot enlarge/);
  });

  test('what it cannot read is an error naming the reason', () => {
    const rgb16 = Buffer.from(encodePng(image(1, 1, 3, [0, 0, 0])));
    rgb16[24] = 16; // IHDR bit depth
    const cases = [
      [Buffer.from('GIF89a'), /not a PNG file/],
      [rgb16, /unsupported PNG \(bit depth 16/],
      [encodePng(image(1, 1, 3, [0, 0, 0])).subarray(0, 40), /truncated PNG chunk|without header or image data/],
    ];
    for (const [file, message] of cases) assert.throws(() => decodePng(file), message);
  });
});
