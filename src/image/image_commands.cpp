// Finishing a capture and the image commands over the store, the export encoder, the clipboard,
// the openers and the file-dialog facility.
#include "src/image/image_commands.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <new>

#include "framework/dialog.h"
#include "src/capture/capture_session.h"
#include "src/image/clipboard.h"
#include "src/image/export_image.h"
#include "src/shell/files.h"
#include "src/shell/notifications.h"
#include "src/shell/ids.h"
#include "src/shell/state.h"
#include "src/shell/store.h"
#include "src/shell/tray.h"
#include "src/shell/win.h"

namespace kelvo {

namespace {

// The most a selection may take in memory; a 16K x 16K desktop still fits.
constexpr std::uint64_t max_selection_bytes = 1ull << 30;

}  // namespace

std::optional<Rect> clamp_selection(const CaptureSession& session, const Rect& selection) {
  return platform::intersect(selection, bounding_rect(monitor_rects(session.frames)));
}

Rect editor_monitor(const CaptureSession& session, const Rect& selection) {
  const std::int64_t cx = std::int64_t{selection.x} + selection.w / 2;
  const std::int64_t cy = std::int64_t{selection.y} + selection.h / 2;
  for (const auto& f : session.frames) {
    Rect r{f.x, f.y, f.width, f.height};
    if (r.contains(cx, cy)) return r;
  }
  const auto& f = session.frames.front();
  return Rect{f.x, f.y, f.width, f.height};
}

fw::Result<fw::RgbaImage> composite_selection(const CaptureSession& session, const Rect& selection) {
  const std::uint64_t bytes = std::uint64_t{selection.w} * selection.h * 4;
  if (selection.empty() || bytes > max_selection_bytes)
    return fw::fail("selection of " + std::to_string(selection.w) + "x" + std::to_string(selection.h) +
                    " pixels is too large");
  fw::RgbaImage image;
  try {
    image.pixels.resize(bytes);
  } catch (const std::bad_alloc&) {
    return fw::fail("selection of " + std::to_string(selection.w) + "x" + std::to_string(selection.h) +
                    " pixels does not fit in memory");
  }
  image.width = selection.w;
  image.height = selection.h;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
  for (const auto& f : session.frames) {
    auto part = platform::intersect(selection, Rect{f.x, f.y, f.width, f.height});
    if (!part) continue;
    // A grab that does not hold its whole monitor gives nothing rather than reading past it.
    if (f.rgba.size() < std::size_t{f.width} * f.height * 4) continue;
    const std::uint64_t sx = std::int64_t{part->x} - f.x, sy = std::int64_t{part->y} - f.y;
    const std::uint64_t cw = part->w, ch = part->h;
    const std::uint64_t dx = std::int64_t{part->x} - selection.x, dy = std::int64_t{part->y} - selection.y;
    for (std::uint64_t row = 0; row < ch; ++row)
      std::memcpy(&image.pixels[((dy + row) * selection.w + dx) * 4], &f.rgba[((sy + row) * f.width + sx) * 4], cw * 4);
  }
  return image;
}

std::string first_document_text(const std::string& png_path, std::uint32_t width, std::uint32_t height) {
  const std::string path = fw::Json(png_path).dump(-1, ' ', false, fw::Json::error_handler_t::replace);
  return R"({"doc":{"background":{"height":)" + std::to_string(height) + R"(,"path":)" + path + R"(,"width":)" +
         std::to_string(width) + R"(},"markerOrder":[],"shapes":[],"version":1},"history":null})";
}

void save_image_callback(fw::App& app, const std::optional<fw::Result<std::string>>& chosen, const fw::Bytes& bytes) {
  if (!chosen) return;
  if (!*chosen) {
    show_notification(app, "Save failed", chosen->error());
    return;
  }
  const std::string& path = **chosen;
  auto written = files::write_atomic(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
  if (!written) show_notification(app, "Save failed", path + ": " + written.error());
}

namespace commands {

namespace {

fw::Result<std::shared_ptr<AppState>> app_state(fw::App& app) { return app.state<AppState>(); }

// Steps after the selection was taken: any failure is shown as "Capture failed" as well. The
// capture has ended before, or ends here once its editor's page has it.
// `covers_gone` waits for the end of the capture's frozen frame, which hands the keyboard back.
fw::Result<std::string> store_capture(fw::App& app, AppState& state, fw::RgbaImage image, const Rect& monitor,
                                      bool open_editor, const std::optional<platform::FrameCovers::Gone>& covers_gone) {
  const std::string id = store::new_capture_id(state.store.dir, local_now());
  auto png = capture::encode_png(image);
  if (!png) return fw::fail(png.error());
  const std::string png_path = (std::filesystem::path(state.store.dir) / (id + ".png")).string();
  // The image appears whole or not at all, and only with its document: Recent lists PNGs.
  auto written = files::write_atomic(png_path, std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), false);
  if (!written) return fw::fail(written.error());
  const ImageExport image_export = state.settings.with([](const Settings& s) { return s.image_export; });
  const std::uint32_t width = image.width, height = image.height;
  std::string document = first_document_text(png_path, width, height);
  if (auto doc = store_write_doc(state.store.dir, id, document); !doc) {
    ::unlink(png_path.c_str());
    return fw::fail(doc.error());
  }
  if (open_editor) {
    // The editor opens with what was just written, without asking for it.
    win::EditorDocument opened_with{{id, png_path, std::move(document)}, state.settings.snapshot()};
    // Under the frozen frame still, so that the editor's page is at the capture before the overlays'
    // pages, which share its web process, clear theirs.
    const win::EditorPlace place{width, height, monitor};
    auto window = win::make_editor_window(app, id, opened_with, place);
    end_capture(app);
    if (!window) return fw::fail(window.error());
    // Shown once the frozen frame has given the keyboard back to where it was before the capture:
    // shown earlier, the editor's focus could go with it, or the window manager could take the
    // two requests in either order.
    if (covers_gone) (void)covers_gone->wait(std::chrono::seconds(1));
    if (auto shown = win::show_editor_window(app, *window, place); !shown)
      return fw::fail(shown.error());
  } else {
    auto encoded = encode_export_image(std::move(image), image_export, true, std::move(*png));
    auto copied = encoded ? clipboard::put_image(app, *encoded) : fw::Result<void>(fw::fail(encoded.error()));
    if (!copied) show_notification(app, "Copy failed", copied.error());
  }
  const Settings settings = state.settings.snapshot();
  if (!state.retention_held)
    (void)store::prune_captures(state.store.dir, settings.retention.days, settings.retention.max_entries, local_now(), {id});
  tray::refresh_menu(app);
  return id;
}

fw::Result<fw::RgbaImage> decoded_body(const fw::Invoke& call) {
  if (!call.is_raw()) return fw::fail("expected raw bytes");
  return decode_png(std::get<fw::Bytes>(call.payload));
}

struct SaveTarget {
  const char* extension;
  const char* filter;
};

SaveTarget save_target(ImageEncoding encoding) {
  switch (encoding) {
    case ImageEncoding::png: return {"png", "PNG image"};
    case ImageEncoding::jpeg: return {"jpg", "JPEG image"};
    case ImageEncoding::webp: return {"webp", "WebP image"};
  }
  return {"png", "PNG image"};
}

}  // namespace

fw::Result<fw::Json> finish_capture(fw::App& app, const Rect& rect, bool open_editor) {
  auto state = app_state(app);
  if (!state) return fw::fail(state.error());
  if (rect.empty()) {
    end_capture(app);
    return fw::fail("empty selection");
  }
  fw::Result<fw::RgbaImage> image = fw::fail("");
  Rect monitor;
  std::optional<platform::FrameCovers::Gone> covers_gone;
  {
    auto capture = (*state)->capture.lock();
    if (!capture->has_value()) return fw::fail("no capture session");
    const CaptureSession& session = **capture;
    if (session.covers) covers_gone = session.covers->gone();
    auto kept = session.frames.empty() ? std::nullopt : clamp_selection(session, rect);
    if (kept) {
      monitor = editor_monitor(session, *kept);
      image = composite_selection(session, *kept);
    } else {
      image = fw::fail("the selection lies outside the desktop");
    }
  }
  // Where only a focused window may set the clipboard, the overlays stay until the copy is made.
  const bool copy_under_overlay = !open_editor && platform::SystemClipboard(app).needs_focus();
  if (!image || (!open_editor && !copy_under_overlay)) end_capture(app);
  if (!image) return fw::fail(image.error());
  auto stored = store_capture(app, **state, std::move(*image), monitor, open_editor, covers_gone);
  end_capture(app);  // when storing failed before the editor was made
  if (!stored) {
    show_notification(app, "Capture failed", stored.error());
    return fw::fail(stored.error());
  }
  return fw::Json(*stored);
}

fw::Result<fw::Json> copy_image(fw::App& app, const fw::Invoke& call) {
  auto state = app_state(app);
  if (!state) return fw::fail(state.error());
  const ImageExport image_export = (*state)->settings.with([](const Settings& s) { return s.image_export; });
  auto result = [&]() -> fw::Result<fw::Json> {
    auto image = decoded_body(call);
    if (!image) return fw::fail(image.error());
    auto encoded = encode_export_image(std::move(*image), image_export, true, std::nullopt);
    if (!encoded) return fw::fail(encoded.error());
    if (auto put = clipboard::put_image(app, *encoded); !put) return fw::fail(put.error());
    fw::Json reply = fw::Json::object();
    reply["encoding"] = image_encoding_name(encoded->encoding);
    reply["bytes"] = encoded->bytes.size();
    reply["width"] = encoded->image.width;
    reply["height"] = encoded->image.height;
    reply["resized"] = encoded->resized;
    return reply;
  }();
  if (!result) show_notification(app, "Copy failed", result.error());
  return result;
}

fw::Result<fw::Json> save_image_dialog(fw::App& app, const fw::Invoke& call) {
  auto state = app_state(app);
  if (!state) return fw::fail(state.error());
  const ImageExport image_export = (*state)->settings.with([](const Settings& s) { return s.image_export; });
  auto image = decoded_body(call);
  if (!image) return fw::fail(image.error());
  auto encoded = encode_export_image(std::move(*image), image_export, false, std::nullopt);
  if (!encoded) return fw::fail(encoded.error());
  const SaveTarget target = save_target(encoded->encoding);
  fw::SaveFileRequest request;
  request.default_name = "kelvo-" + new_recording_id(local_now()) + "." + target.extension;
  request.filters.push_back({target.filter, {target.extension}});
  auto bytes = std::make_shared<fw::Bytes>(std::move(encoded->bytes));
  encoded.value().image = {};
  app.run_on_main_thread([&app, request = std::move(request), bytes] {
    auto* dialogs = app.facility<fw::Dialogs>();
    if (!dialogs) {
      show_notification(app, "Save failed", "no file dialog");
      return;
    }
    dialogs->save_file(request, [&app, bytes](std::optional<fw::Result<std::string>> chosen) {
      save_image_callback(app, chosen, *bytes);
    });
  });
  return fw::Json();
}

fw::Result<fw::Json> open_capture(fw::App& app, const std::string& id) {
  if (auto opened = win::open_editor_for_capture(app, id); !opened) return fw::fail(opened.error());
  return fw::Json();
}

}  // namespace commands

}  // namespace kelvo
