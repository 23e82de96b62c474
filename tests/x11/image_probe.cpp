// The program with a test page: overlay 0 finishes every capture with a fixed selection, editor
// windows copy a small canvas; each reports "REPORT <name> <json>".

#include "tests/support/program_page.h"

namespace {

const char* page_body = R"JS(
const q = new URLSearchParams(location.search);
const report = (name, value) => call('report', {name, value});
async function outcome(promise) { try { return {ok: await promise}; } catch (e) { return {error: e}; } }

async function overlay() {
  const index = Number(q.get('i') ?? 0);
  let done = 0;
  const onStart = async (info) => {
    if (index !== 0 || info.index !== 0 || info.session === done) return;
    done = info.session;
    const r = await outcome(call('finish_capture', {rect: {x: 100, y: 100, w: 200, h: 150}, openEditor: info.mode === 'edit'}));
    await report('finish', {mode: info.mode, ...r});
  };
  await listen('capture-start', onStart);
  await report('boot-' + index, (await outcome(call('overlay_info', {index}))));
}

async function editor() {
  await report('editor', q.get('id'));
  const canvas = document.createElement('canvas');
  canvas.width = 3;
  canvas.height = 2;
  const g = canvas.getContext('2d');
  g.fillStyle = '#00ff00';
  g.fillRect(0, 0, 3, 2);
  const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
  const bytes = new Uint8Array(await blob.arrayBuffer());
  await report('copy', await outcome(call('copy_image', bytes)));
  await report('copy-json', await outcome(call('copy_image', {png: [1, 2]})));
}

(q.get('win') === 'editor' ? editor() : overlay()).catch((e) => report('crash', String(e)));
</script></body></html>)JS";

}  // namespace

int main() { return testpage::run_program_with_page(page_body); }
