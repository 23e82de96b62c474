// The recording's view of the screen on Wayland: a session of the desktop's screen-cast portal for
// the monitors, the frames of the one that holds the selection through PipeWire, the cursor from
// the stream's metadata beside them.
#include "platform/screen_recording_wayland.h"

#include <fcntl.h>
#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "platform/screencast.h"

namespace platform {

namespace {

namespace cast = screencast;

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* cast_interface = "org.freedesktop.portal.ScreenCast";
// The largest cursor picture the stream's metadata is sized for; the compositor's own size for it
// must lie within (mutter asks for 384 × 384).
constexpr int cursor_limit = 1024;
// A stream's first frame comes within a tenth of a second; far more is a cast that does not run.
constexpr guint first_frame_ms = 5000;

std::string dbus_error(GError* error, const char* what) {
  std::string text = std::string("the screen-cast portal failed (") + what + ")";
  if (error) {
    text += ": " + std::string(error->message);
    g_error_free(error);
  }
  return text;
}

struct VariantDeleter {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// The portal's conversation on a main context of its own, so that no other loop is needed.
class Portal {
 public:
  GMainContext* context = g_main_context_new();
  GDBusConnection* bus = nullptr;
  std::string sender;  // the bus name as the portal spells it in request paths
  unsigned counter = 0;

  Portal() { g_main_context_push_thread_default(context); }
  ~Portal() {
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  fw::Result<void> connect() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) return fw::fail(dbus_error(error, "no session bus"));
    sender = g_dbus_connection_get_unique_name(bus) + 1;
    for (char& c : sender)
      if (c == '.') c = '_';
    return {};
  }

  std::uint32_t property(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", cast_interface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return 0;
    VariantPtr value;
    {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      value.reset(inner);
    }
    g_variant_unref(reply);
    return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.get()) : 0;
  }

  struct Answer {
    std::uint32_t code = 2;
    VariantPtr results;
  };

  // Calls a method that answers through a Request object, and waits for the answer: the user may
  // take as long as they like over the desktop's question.
  // `session` is the session's object path for the methods that take one.
  fw::Result<Answer> request(const char* method, const char* session, GVariantBuilder* options) {
    const char* step = method;
    const std::string token = "kelvo" + std::to_string(++counter);
    const std::string path = std::string(portal_path) + "/request/" + sender + "/" + token;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    Answer answer;
    bool done = false;
    struct Waiting {
      Answer* answer;
      bool* done;
    } waiting{&answer, &done};
    const guint id = g_dbus_connection_signal_subscribe(
        bus, portal_name, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
          auto* w = static_cast<Waiting*>(data);
          GVariant* results = nullptr;
          g_variant_get(parameters, "(u@a{sv})", &w->answer->code, &results);
          w->answer->results.reset(results);
          *w->done = true;
        },
        &waiting, nullptr);
    // The match rule by hand: a sender of the well-known name never matches its unique one.
    const std::string rule = "type='signal',interface='org.freedesktop.portal.Request',member='Response',path='" + path + "'";
    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                                g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    GError* error = nullptr;
    // Start alone takes a parent window, between the session and the options; kelvo has none.
    GVariant* args = !session                          ? g_variant_new("(a{sv})", options)
                     : std::strcmp(method, "Start") == 0 ? g_variant_new("(osa{sv})", session, "", options)
                                                         : g_variant_new("(oa{sv})", session, options);
    GVariant* reply = g_dbus_connection_call_sync(bus, portal_name, portal_path, cast_interface, method, args,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      g_dbus_connection_signal_unsubscribe(bus, id);
      return fw::fail(dbus_error(error, step));
    }
    g_variant_unref(reply);
    while (!done) g_main_context_iteration(context, TRUE);
    g_dbus_connection_signal_unsubscribe(bus, id);
    g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RemoveMatch", g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                                nullptr, nullptr);
    return answer;
  }
};

class WaylandRecordingScreen final : public RecordingScreen {
 public:
  Rect rect;
  cast::Stream stream;
  std::string session;
  GDBusConnection* bus = nullptr;
  // The portal's own word that the session closed, heard on the context of the opening.
  GMainContext* portal_context = nullptr;
  guint closed_signal = 0;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* pw = nullptr;
  spa_hook stream_listener{};
  spa_hook core_listener{};
  spa_video_info_raw format{};

  // Three buffers, each held by one side at a time: `back` is filled by the PipeWire thread,
  // `latest` passes between the two under the lock, `image` is the recorder's.
  std::vector<std::uint8_t> back;
  // What the PipeWire thread hands over, under the lock.
  std::mutex lock;
  std::vector<std::uint8_t> latest;  // the selection of the newest frame, B, G, R, X
  bool fresh = false;
  bool framed = false;  // a frame has come
  std::optional<CursorReading> pointer;
  std::optional<CursorImage> picture;  // the cursor's picture of serial `serial`
  unsigned long serial = 0;
  std::atomic<bool> lost{false};

  // The recorder's side.
  std::vector<std::uint8_t> image;

  ~WaylandRecordingScreen() override {
    if (loop) pw_thread_loop_stop(loop);
    if (pw) pw_stream_destroy(pw);
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (loop) pw_thread_loop_destroy(loop);
    if (closed_signal) g_dbus_connection_signal_unsubscribe(bus, closed_signal);
    if (portal_context) g_main_context_unref(portal_context);
    if (bus) {
      if (!session.empty())
        g_dbus_connection_call_sync(bus, portal_name, session.c_str(), "org.freedesktop.portal.Session", "Close", nullptr,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      g_object_unref(bus);
    }
  }

  bool refresh() override {
    if (portal_context) g_main_context_iteration(portal_context, FALSE);
    std::lock_guard guard(lock);
    if (fresh) image.swap(latest), fresh = false;
    // A still screen sends no frame: the last one stands for it.
    return framed;
  }
  const std::uint8_t* pixels() const override { return image.data(); }
  std::size_t stride() const override { return std::size_t{rect.w} * 4; }
  bool ended() const override { return lost.load(); }
  bool has_input() const override { return false; }

  std::optional<CursorReading> cursor(const std::function<bool(unsigned long)>& known) override {
    std::lock_guard guard(lock);
    if (!pointer) return std::nullopt;
    CursorReading reading = *pointer;
    if (!known(reading.serial) && picture) reading.image = picture;
    return reading;
  }

  // The PipeWire thread's side.
  void on_frame(spa_buffer* buffer) {
    spa_data& d = buffer->datas[0];
    void* mapped = nullptr;
    std::size_t mapped_size = 0;
    const std::uint8_t* base = static_cast<const std::uint8_t*>(d.data);
    if (!base && d.type == SPA_DATA_DmaBuf && d.fd >= 0) {
      mapped_size = d.maxsize + d.mapoffset;
      mapped = mmap(nullptr, mapped_size, PROT_READ, MAP_SHARED, static_cast<int>(d.fd), 0);
      if (mapped == MAP_FAILED) return;
      dma_buf_sync sync{DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
      ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
      base = static_cast<const std::uint8_t*>(mapped) + d.mapoffset;
    }
    read_cursor(buffer);
    const bool has_pixels = base && d.chunk && d.chunk->size > 0 && !(d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED);
    if (has_pixels) {
      const std::uint8_t* frame = base + d.chunk->offset;
      const std::size_t frame_stride = d.chunk->stride > 0 ? std::size_t(d.chunk->stride) : std::size_t{format.size.width} * 4;
      std::vector<std::uint8_t>& out = back;
      out.assign(std::size_t{rect.w} * rect.h * 4, 0);
      if (auto crop = cast::crop_for(rect, stream, format.size.width, format.size.height)) {
        const bool swap = format.format == SPA_VIDEO_FORMAT_RGBx || format.format == SPA_VIDEO_FORMAT_RGBA;
        // The frame's bytes as far as the buffer holds them; a short one leaves its rows black.
        const std::size_t have = d.maxsize > d.chunk->offset ? d.maxsize - d.chunk->offset : 0;
        for (std::uint32_t y = 0; y < crop->h; ++y) {
          const std::size_t at = (std::size_t{crop->source_y} + y) * frame_stride + std::size_t{crop->source_x} * 4;
          if (at + std::size_t{crop->w} * 4 > have) break;
          const std::uint8_t* from = frame + at;
          std::uint8_t* to = out.data() + ((std::size_t{crop->target_y} + y) * rect.w + crop->target_x) * 4;
          for (std::uint32_t x = 0; x < crop->w; ++x, from += 4, to += 4) {
            to[0] = swap ? from[2] : from[0];
            to[1] = from[1];
            to[2] = swap ? from[0] : from[2];
          }
        }
      }
      std::lock_guard guard(lock);
      // The frame not taken yet, or the recorder's last one it gave back, is the next to fill.
      latest.swap(back);
      fresh = framed = true;
    }
    if (mapped) {
      dma_buf_sync sync{DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
      ioctl(static_cast<int>(d.fd), DMA_BUF_IOCTL_SYNC, &sync);
      munmap(mapped, mapped_size);
    }
  }

  void read_cursor(spa_buffer* buffer) {
    spa_meta* found = spa_buffer_find_meta(buffer, SPA_META_Cursor);
    if (!found || found->size < sizeof(spa_meta_cursor)) return;
    auto* meta = static_cast<spa_meta_cursor*>(found->data);
    std::lock_guard guard(lock);
    if (!spa_meta_cursor_is_valid(meta)) {
      pointer.reset();  // off this monitor
      return;
    }
    if (meta->bitmap_offset >= sizeof(spa_meta_cursor) && meta->bitmap_offset + sizeof(spa_meta_bitmap) <= found->size) {
      auto* bitmap = SPA_PTROFF(meta, meta->bitmap_offset, spa_meta_bitmap);
      CursorImage img;
      if (bitmap->size.width > 0 && bitmap->size.height > 0 && bitmap->size.width <= cursor_limit &&
          bitmap->size.height <= cursor_limit && bitmap->offset >= sizeof(spa_meta_bitmap) &&
          // The picture within the metadata's bytes.
          std::size_t{meta->bitmap_offset} + bitmap->offset +
                  std::size_t(std::max<std::int32_t>(bitmap->stride, 0)) * (bitmap->size.height - 1) +
                  std::size_t{bitmap->size.width} * 4 <=
              found->size &&
          (bitmap->stride == 0 || std::size_t(bitmap->stride) >= std::size_t{bitmap->size.width} * 4)) {
        img.width = bitmap->size.width;
        img.height = bitmap->size.height;
        img.xhot = static_cast<std::uint32_t>(std::max(0, meta->hotspot.x));
        img.yhot = static_cast<std::uint32_t>(std::max(0, meta->hotspot.y));
        const auto* rows = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
        const std::size_t row_bytes = bitmap->stride > 0 ? std::size_t(bitmap->stride) : std::size_t{img.width} * 4;
        const bool bgr = bitmap->format == SPA_VIDEO_FORMAT_BGRA || bitmap->format == SPA_VIDEO_FORMAT_BGRx;
        img.argb.resize(std::size_t{img.width} * img.height);
        for (std::uint32_t y = 0; y < img.height; ++y)
          for (std::uint32_t x = 0; x < img.width; ++x) {
            const std::uint8_t* p = rows + y * row_bytes + std::size_t{x} * 4;
            std::uint32_t r = bgr ? p[2] : p[0], g = p[1], b = bgr ? p[0] : p[2], a = p[3];
            // The picture comes with straight alpha; the recorder lays premultiplied ones over.
            r = (r * a + 127) / 255, g = (g * a + 127) / 255, b = (b * a + 127) / 255;
            img.argb[std::size_t{y} * img.width + x] = a << 24 | r << 16 | g << 8 | b;
          }
      }
      // A picture of no size is the cursor hidden: a serial of its own, all transparent.
      picture = std::move(img);
      ++serial;
    }
    if (!picture) return;  // no picture yet to draw at the place
    // The hot spot on the monitor, in the frame's pixels, placed as the selection is.
    const std::int64_t ox = format.size.width && stream.logical.w ? std::int64_t{stream.logical.x} * format.size.width / stream.logical.w : stream.logical.x;
    const std::int64_t oy = format.size.height && stream.logical.h ? std::int64_t{stream.logical.y} * format.size.height / stream.logical.h : stream.logical.y;
    pointer = CursorReading{static_cast<std::int32_t>(ox + meta->position.x), static_cast<std::int32_t>(oy + meta->position.y),
                            serial, std::nullopt};
  }
};

const pw_stream_events stream_events = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* s = static_cast<WaylandRecordingScreen*>(data);
    // The cast ended from outside: the compositor's indicator, or the session closed.
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) s->lost = true;
    pw_thread_loop_signal(s->loop, false);
  };
  e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
    auto* s = static_cast<WaylandRecordingScreen*>(data);
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    s->format = info;
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[2];
    // Memory buffers, or DMA-BUF where the compositor insists: it is mapped for reading.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_DmaBuf))));
    const int most = int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + cursor_limit * cursor_limit * 4;
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + 64 * 64 * 4,
                                 int(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + 4, most)));
    pw_stream_update_params(s->pw, params, 2);
  };
  e.process = [](void* data) {
    auto* s = static_cast<WaylandRecordingScreen*>(data);
    // Only the newest frame matters; the older ones queued go back at once.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(s->pw)) {
      if (newest) {
        // An older buffer may still carry the cursor's new picture.
        s->read_cursor(newest->buffer);
        pw_stream_queue_buffer(s->pw, newest);
      }
      newest = b;
    }
    if (!newest) return;
    s->on_frame(newest->buffer);
    pw_stream_queue_buffer(s->pw, newest);
    pw_thread_loop_signal(s->loop, false);
  };
  return e;
}();

const pw_core_events core_events = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = [](void* data, uint32_t id, int, int, const char*) {
    auto* s = static_cast<WaylandRecordingScreen*>(data);
    if (id == PW_ID_CORE) s->lost = true;
    pw_thread_loop_signal(s->loop, false);
  };
  return e;
}();

fw::Result<void> open_stream(WaylandRecordingScreen& s, int fd) {
  pw_init(nullptr, nullptr);
  s.loop = pw_thread_loop_new("kelvo-cast", nullptr);
  if (!s.loop) {
    close(fd);
    return fw::fail("could not start PipeWire for the screen cast");
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (!s.context || pw_thread_loop_start(s.loop) < 0) {
    close(fd);
    return fw::fail("could not start PipeWire for the screen cast");
  }
  pw_thread_loop_lock(s.loop);
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
  if (!s.core) {
    pw_thread_loop_unlock(s.loop);
    return fw::fail("could not connect to PipeWire for the screen cast");
  }
  pw_core_add_listener(s.core, &s.core_listener, &core_events, &s);
  s.pw = pw_stream_new(s.core, "kelvo recording",
                       pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                         "Screen", nullptr));
  pw_stream_add_listener(s.pw, &s.stream_listener, &stream_events, &s);
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  spa_rectangle least = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(16384, 16384), def = SPA_RECTANGLE(1920, 1080);
  spa_fraction none = SPA_FRACTION(0, 1), rate = SPA_FRACTION(30, 1), fastest = SPA_FRACTION(1000, 1);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def, &least, &most), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &none, &fastest)))};
  const int connected = pw_stream_connect(s.pw, PW_DIRECTION_INPUT, s.stream.node,
                                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                          params, 1);
  if (connected < 0) {
    pw_thread_loop_unlock(s.loop);
    return fw::fail("could not connect to the screen cast's stream");
  }
  // The first frame, so that the recording's first frames are the screen and not black.
  const gint64 until = g_get_monotonic_time() + gint64{first_frame_ms} * 1000;
  for (;;) {
    {
      std::lock_guard guard(s.lock);
      if (s.framed) break;
    }
    if (s.lost || g_get_monotonic_time() >= until) {
      pw_thread_loop_unlock(s.loop);
      return fw::fail(s.lost ? "the screen cast ended before its first frame" : "the screen cast sent no frame");
    }
    pw_thread_loop_timed_wait(s.loop, 1);
  }
  pw_thread_loop_unlock(s.loop);
  return {};
}

}  // namespace

fw::Result<std::unique_ptr<RecordingScreen>> open_wayland_recording_screen(const Rect& rect) {
  if (rect.empty()) return fw::fail("could not allocate the recording buffer");
  Portal portal;
  if (auto ok = portal.connect(); !ok) return fw::fail(ok.error());
  auto screen = std::make_unique<WaylandRecordingScreen>();
  screen->rect = rect;
  screen->bus = G_DBUS_CONNECTION(g_object_ref(portal.bus));

  const std::uint32_t version = portal.property("version");
  if (version == 0) return fw::fail("the desktop has no screen-cast portal");

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("kelvo"));
  auto created = portal.request("CreateSession", nullptr, &options);
  if (!created) return fw::fail(created.error());
  auto handle = cast::session_handle(created->code, created->results.get());
  if (!handle) return fw::fail(handle.error());
  screen->session = *handle;
  screen->portal_context = g_main_context_ref(portal.context);
  screen->closed_signal = g_dbus_connection_signal_subscribe(
      portal.bus, portal_name, "org.freedesktop.portal.Session", "Closed", handle->c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        static_cast<WaylandRecordingScreen*>(data)->lost = true;
      },
      screen.get(), nullptr);

  const std::string token_file = cast::token_file();
  const auto token = version >= 4 ? cast::load_token(token_file) : std::nullopt;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(1));  // monitors
  // Every monitor, so that one answer serves a selection on any of them.
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  if (version >= 2)
    g_variant_builder_add(&options, "{sv}", "cursor_mode",
                          g_variant_new_uint32(cast::cursor_mode_for(portal.property("AvailableCursorModes"))));
  if (version >= 4) {
    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2));
    if (token) g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
  }
  auto selected = portal.request("SelectSources", handle->c_str(), &options);
  if (!selected) return fw::fail(selected.error());
  if (auto ok = cast::sources_selected(selected->code, selected->results.get()); !ok) return fw::fail(ok.error());

  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  auto answer = portal.request("Start", handle->c_str(), &options);
  if (!answer) return fw::fail(answer.error());
  auto began = cast::started(answer->code, answer->results.get());
  if (!began) {
    // A token the portal no longer takes would fail every time: the next start asks again.
    if (token && answer->code == 2) cast::forget_token(token_file);
    return fw::fail(began.error());
  }
  if (began->restore_token) {
    if (auto saved = cast::save_token(token_file, *began->restore_token); !saved)
      std::fprintf(stderr, "kelvo: could not keep the screen-cast token: %s\n", saved.error().c_str());
  }
  auto which = cast::stream_holding(began->streams, rect);
  if (!which) return fw::fail("no shared monitor holds the selection");
  screen->stream = began->streams[*which];

  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      portal.bus, portal_name, portal_path, cast_interface, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", handle->c_str(), &none), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds,
      nullptr, &error);
  if (!reply) return fw::fail(dbus_error(error, "OpenPipeWireRemote"));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return fw::fail(dbus_error(error, "OpenPipeWireRemote"));
  if (auto ok = open_stream(*screen, fd); !ok) return fw::fail(ok.error());
  return std::unique_ptr<RecordingScreen>(std::move(screen));
}

}  // namespace platform
