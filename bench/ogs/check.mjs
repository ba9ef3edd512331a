// Benchmark peer: for each address in the file named by argv[2], one after another, read the
// page's OpenGraph record with open-graph-scraper, then fetch its og:image and read the PNG
// header for the source size, the same work quorvane-pilot-check does per page. One JSON line per
// address, so the runs can be compared.
import ogs from 'open-graph-scraper';
import { readFileSync } from 'node:fs';

const urls = readFileSync(process.argv[2], 'utf8').split('\n').filter((line) => line !== '');

function pngSize(bytes) {
  // Width and height are the first two fields of the IHDR chunk, right after the signature.
  if (bytes.length < 24) return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

for (const url of urls) {
  const line = { requested_url: url };
  try {
    const { result } = await ogs({ url });
    line.title = result.ogTitle ?? '';
    const images = Array.isArray(result.ogImage) ? result.ogImage : [result.ogImage];
    line.image = images[0]?.url ?? '';
    if (line.image !== '') {
      const response = await fetch(line.image);
      const bytes = Buffer.from(await response.arrayBuffer());
      line.image_status = { bytes: bytes.length, ...pngSize(bytes) };
    }
  } catch (e) {
    line.error = String(e?.result?.error ?? e);
  }
  process.stdout.write(JSON.stringify(line) + '\n');
}
