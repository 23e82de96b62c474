// The program with a test page in place of its own: every overlay window runs a small overlay that
// follows the capture protocol and reports what it saw as "REPORT <name> <json>" lines; the other
// windows (the spare editor) run nothing.
#include "tests/support/program_page.h"

namespace {

const char* page_body = R"JS(
const q = new URLSearchParams(location.search);
const index = Number(q.get('i') ?? 0);
const report = (name, value) => call('report', {name: name + '-' + index, value});
const frameUrl = (s, i) => 'frame://localhost/' + encodeURIComponent(s + '-' + i);
let current = null;
let seen = 0;

async function status(url) { try { return (await fetch(url)).status; } catch (e) { return String(e); } }

async function onStart(info) {
  if (info.index !== index || current === info.session) return;
  current = info.session;
  seen += 1;
  await report('start', info);
  const res = await fetch(frameUrl(info.session, index));
  const buf = new Uint8Array(await res.arrayBuffer());
  let opaque = true;
  for (let k = 3; k < buf.length; k += 4) if (buf[k] !== 255) { opaque = false; break; }
  const at = (x, y) => Array.from(buf.subarray((y * info.width + x) * 4, (y * info.width + x) * 4 + 4));
  await report('frame', {status: res.status, length: buf.length, width: res.headers.get('x-frame-width'),
    height: res.headers.get('x-frame-height'), opaque, samples: [at(150, 150), at(240, 350)],
    stale: await status(frameUrl(info.session - 1, index)), malformed: await status('frame://localhost/x-1')});
  const hits = [];
  for (const [x, y] of [[info.x + 150, info.y + 150], [info.x + 240, info.y + 350], [info.x + 900, info.y + 1000]])
    hits.push(await call('window_at_point', {x, y}));
  await new Promise((r) => requestAnimationFrame(r));
  if (current !== info.session) return;
  await call('overlay_ready', {index, session: info.session});
  await report('ready', {session: info.session, hits});
  if (seen === 2 && index === 0) await call('cancel_capture', {});
}

(async () => {
  if (q.get('win') !== 'overlay') return;
  await listen('capture-start', onStart);
  await listen('capture-end', async () => {
    const old = current;
    current = null;
    await report('end', old);
    if (old !== null) await call('overlay_ready', {index, session: old});  // stale: must do nothing
    await report('stale-ready', old);
  });
  try { await onStart(await call('overlay_info', {index})); } catch (e) { await report('boot', String(e)); }
})();
</script></body></html>)JS";

}  // namespace

int main() { return testpage::run_program_with_page(page_body); }
