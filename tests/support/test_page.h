// Helpers for programs that run the framework with a page of their own (probes, benchmarks).
#pragma once

#include <brotli/encode.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/context.h"

namespace testpage {

// An asset table holding one page as "/index.html". The page text must outlive the table.
inline fw::AssetTable single_page_table(const char* html) {
  static std::string packed;
  std::size_t size = BrotliEncoderMaxCompressedSize(std::strlen(html));
  packed.assign(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, std::strlen(html),
                        reinterpret_cast<const uint8_t*>(html), &size, reinterpret_cast<uint8_t*>(packed.data()));
  packed.resize(size);
  return fw::AssetTable({{"/index.html", "text/html", reinterpret_cast<const std::uint8_t*>(packed.data()),
                          packed.size(), std::strlen(html)}});
}

// The page side of a call and of listening to events, shared by the test pages.
constexpr const char* call_js = R"JS(
async function call(cmd, args) {
  const raw = args instanceof Uint8Array;
  const res = await fetch('ipc://localhost/' + encodeURIComponent(cmd), {method: 'POST',
    headers: {'Content-Type': raw ? 'application/octet-stream' : 'application/json'},
    body: raw ? args : JSON.stringify(args ?? {})});
  const text = await res.text();
  const value = text.length ? JSON.parse(text) : null;
  if (res.ok) return value;
  throw value;
}
let nextId = 1;
const handlers = new Map();
window.__KELVO__.dispatch = (m) => { for (const h of handlers.values()) if (h.event === m.event) h.fn(m.payload); };
for (const m of window.__KELVO__.queue) window.__KELVO__.dispatch(m);
async function listen(event, fn) {
  const id = nextId++;
  handlers.set(id, {event, fn});
  await call('plugin:event|listen', {event, handler: id});
  return id;
}
)JS";

}  // namespace testpage
