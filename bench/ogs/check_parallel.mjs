// Benchmark peer with several pages in flight: for each address in the file named by argv[2],
// read the OpenGraph record with open-graph-scraper, then fetch its og:image and read the size
// from the PNG or JPEG header. argv[3] pages at once (default 8). One JSON line per address,
// in the order of the file, so the runs can be compared.
import ogs from 'open-graph-scraper';
import { readFileSync } from 'node:fs';

const urls = readFileSync(process.argv[2], 'utf8').split('\n').filter((line) => line !== '');
const inFlight = Number(process.argv[3] ?? 8);

function imageSize(bytes) {
  if (bytes.length >= 24 && bytes.readUInt32BE(0) === 0x89504e47)
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
  // JPEG: walk the segments to the first start-of-frame.
  let at = 2;
  while (bytes[0] === 0xff && bytes[1] === 0xd8 && at + 9 < bytes.length) {
    if (bytes[at] !== 0xff) return null;
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc)
      return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
    at += 2 + length;
  }
  return null;
}

async function check(url) {
  const line = { requested_url: url };
  try {
    const { result } = await ogs({ url });
    line.title = result.ogTitle ?? '';
    const images = Array.isArray(result.ogImage) ? result.ogImage : [result.ogImage];
    line.image = images[images.length - 1]?.url ?? '';
    if (line.image !== '') {
      const response = await fetch(line.image);
      const bytes = Buffer.from(await response.arrayBuffer());
      line.image_status = { bytes: bytes.length, ...imageSize(bytes) };
    }
  } catch (e) {
    line.error = String(e?.result?.error ?? e);
  }
  return line;
}

const results = new Array(urls.length);
let next = 0;
let written = 0;
async function worker() {
  while (next < urls.length) {
    const i = next++;
    results[i] = await check(urls[i]);
    while (written < urls.length && results[written] !== undefined)
      process.stdout.write(JSON.stringify(results[written++]) + '\n');
  }
}
await Promise.all(Array.from({ length: inFlight }, worker));
