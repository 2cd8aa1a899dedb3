#!/usr/bin/env node
// Writes the application icon in the hicolor theme's sizes, each reduced from the
// logo: <output>/<n>x<n>/apps/<name>.png. The build runs it for the Linux package.
//   node icons/hicolor-icons.mjs <logo.png> <output folder> <name> <size>...
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { decodePng, downscale, encodePng } from './png.mjs';

const [logo, output, name, ...sizeArgs] = process.argv.slice(2);
if (!logo || !output || !name || sizeArgs.length === 0) {
  console.error('usage: hicolor-icons.mjs <logo.png> <output folder> <name> <size>...');
  process.exit(2);
}
const sizes = sizeArgs.map((text) => {
  const size = Number(text);
  if (!Number.isInteger(size) || size < 1) {
    console.error(`hicolor-icons: not a size: ${text}`);
    process.exit(2);
  }
  return size;
});

let image;
try {
  image = decodePng(readFileSync(logo));
} catch (error) {
  console.error(`hicolor-icons: ${logo}: ${error.message}`);
  process.exit(1);
}
if (image.width !== image.height) {
  console.error(`hicolor-icons: ${logo} is ${image.width}x${image.height}; the logo must be square`);
  process.exit(1);
}
for (const size of sizes) {
  if (size > image.width) {
    console.error(`hicolor-icons: ${logo} (${image.width}x${image.height}) is smaller than ${size}x${size}`);
    process.exit(1);
  }
  const folder = join(output, `${size}x${size}`, 'apps');
  mkdirSync(folder, { recursive: true });
  const scaled = size === image.width ? image : downscale(image, size);
  writeFileSync(join(folder, `${name}.png`), encodePng(scaled));
}
