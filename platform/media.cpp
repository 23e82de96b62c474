// H.264-in-MP4 writing and video reading over FFmpeg (libavformat, libavcodec, libswscale).
#include "platform/media.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace kelvo::media {

namespace {

constexpr AVRational hundred_ns{1, static_cast<int>(time_units_per_second)};

// FFmpeg's own log carries only errors; the program reports failures through its texts.
void quiet_log() {
  static const bool once = [] {
    av_log_set_level(AV_LOG_ERROR);
    return true;
  }();
  (void)once;
}

fw::Error media_fail(int code) { return fw::fail(error_text(code)); }

// The bytes from `p` to the end of the frame buffer that holds it, or 0 when none does.
std::size_t bytes_from(const AVFrame* frame, const std::uint8_t* p) {
  for (const AVBufferRef* buf : frame->buf) {
    if (!buf || !p) continue;
    if (p >= buf->data && p < buf->data + buf->size)
      return static_cast<std::size_t>(buf->data + buf->size - p);
  }
  return 0;
}

// ---- writer ----

// While a video is written it is a fragmented MP4: an empty index up front, then a fragment at
// least every half second, each handed to the system as soon as it is complete, so that a process
// killed mid-recording leaves a file that decodes up to its last fragment.
int write_fragmented_header(AVFormatContext* fmt) {
  fmt->flags |= AVFMT_FLAG_FLUSH_PACKETS;
  // Fragments keep each time as given (a first frame at 2 s stays at 2 s), as the plain file does
  // after the rewrite; left to itself the muxer would shift the first frame to zero.
  fmt->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
  AVDictionary* mux = nullptr;
  av_dict_set(&mux, "video_track_timescale", "10000000", 0);
  // frag_discont: the first fragment gives its absolute start time rather than zero.
  av_dict_set(&mux, "movflags", "frag_keyframe+empty_moov+default_base_moof+frag_discont", 0);
  av_dict_set(&mux, "frag_duration", "500000", 0);  // microseconds
  av_dict_set(&mux, "flush_packets", "1", 0);
  int r = avformat_write_header(fmt, &mux);
  av_dict_free(&mux);
  return r;
}

struct InputCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct OutputCloser {
  void operator()(AVFormatContext* f) const {
    if (f->pb) avio_closep(&f->pb);
    avformat_free_context(f);
  }
};

// Room for the index of a plain MP4 of that many video samples: every per-sample table at its
// largest (times, sizes, chunk offsets, sync and composition entries) and the fixed boxes.
std::int64_t room_for_index(std::uint64_t samples) {
  return 16384 + static_cast<std::int64_t>(std::min<std::uint64_t>(samples, 40'000'000) * 48);
}

// The finished fragmented file copied packet by packet into a plain MP4 (one index, at the front)
// beside it, which then replaces it in one rename; on failure the copy is removed. With
// `reserved` the index is written into that much room left ahead of the frames, in one pass; the
// muxer refuses a room too small. Without, the file is written and then moved down behind its
// index, which copies it once more.
fw::Result<void> copy_to_plain_mp4(const std::string& from, const std::string& to, std::optional<std::int64_t> reserved) {
  AVFormatContext* opened = nullptr;
  int r = avformat_open_input(&opened, from.c_str(), nullptr, nullptr);
  if (r < 0) return media_fail(r);
  std::unique_ptr<AVFormatContext, InputCloser> in(opened);
  AVFormatContext* made = nullptr;
  r = avformat_alloc_output_context2(&made, nullptr, "mp4", to.c_str());
  if (r < 0 || !made) return media_fail(r < 0 ? r : AVERROR(ENOMEM));
  std::unique_ptr<AVFormatContext, OutputCloser> out(made);
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    AVStream* source = in->streams[i];
    AVStream* copy = avformat_new_stream(out.get(), nullptr);
    if (!copy) return media_fail(AVERROR(ENOMEM));
    r = avcodec_parameters_copy(copy->codecpar, source->codecpar);
    if (r < 0) return media_fail(r);
    copy->codecpar->codec_tag = 0;
    copy->time_base = source->time_base;
    copy->sample_aspect_ratio = source->sample_aspect_ratio;
    copy->avg_frame_rate = source->avg_frame_rate;
  }
  r = avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return media_fail(r);
  AVDictionary* mux = nullptr;
  av_dict_set(&mux, "video_track_timescale", "10000000", 0);
  if (reserved) av_dict_set_int(&mux, "moov_size", *reserved, 0);
  else av_dict_set(&mux, "movflags", "faststart", 0);
  r = avformat_write_header(out.get(), &mux);
  av_dict_free(&mux);
  if (r < 0) return media_fail(r);
  AVPacket* packet = av_packet_alloc();
  if (!packet) return media_fail(AVERROR(ENOMEM));
  for (;;) {
    r = av_read_frame(in.get(), packet);
    if (r == AVERROR_EOF) break;
    if (r < 0) break;
    const AVStream* source = in->streams[packet->stream_index];
    av_packet_rescale_ts(packet, source->time_base, out->streams[packet->stream_index]->time_base);
    packet->pos = -1;
    r = av_write_frame(out.get(), packet);
    av_packet_unref(packet);
    if (r < 0) break;
  }
  av_packet_free(&packet);
  if (r < 0 && r != AVERROR_EOF) return media_fail(r);
  r = av_write_trailer(out.get());
  if (r < 0) return media_fail(r);
  r = avio_closep(&out->pb);
  if (r < 0) return media_fail(r);
  return {};
}

}  // namespace

// The sum of the fragments' "trun" counts. A file cut short counts what it announces.
std::optional<std::uint64_t> fragment_samples(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return std::nullopt;
  auto u32 = [](const unsigned char* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  };
  std::uint64_t samples = 0;
  bool fragments = false;
  // Walks the boxes from `at` to `end`; descends into moof and traf, reads trun, skips the rest.
  auto walk = [&](auto& self, std::uint64_t at, std::uint64_t end, int depth) -> bool {
    while (at + 8 <= end) {
      unsigned char head[16];
      if (fseeko(file.get(), static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(head, 1, 8, file.get()) != 8)
        return depth == 0;  // the end of a file cut short
      std::uint64_t size = u32(head), header = 8;
      if (size == 1) {
        if (std::fread(head + 8, 1, 8, file.get()) != 8) return depth == 0;
        size = std::uint64_t{u32(head + 8)} << 32 | u32(head + 12);
        header = 16;
      } else if (size == 0) {
        size = end - at;
      }
      if (size < header || at + size > end) return depth == 0 && at + header <= end;
      const std::string type(reinterpret_cast<const char*>(head + 4), 4);
      if (type == "moof" || type == "traf") {
        fragments = true;
        if (depth > 2 || !self(self, at + header, at + size, depth + 1)) return false;
      } else if (type == "trun") {
        unsigned char count[8];
        if (size < header + 8 || std::fread(count, 1, 8, file.get()) != 8) return false;
        samples += u32(count + 4);
      }
      at += size;
    }
    return true;
  };
  if (fseeko(file.get(), 0, SEEK_END) != 0) return std::nullopt;
  const off_t length = ftello(file.get());
  if (length < 0 || !walk(walk, 0, static_cast<std::uint64_t>(length), 0) || !fragments) return std::nullopt;
  return samples;
}

fw::Result<void> remux_to_plain_mp4(const std::string& path, std::optional<std::int64_t> index_room) {
  quiet_log();
  const std::string temporary = path + ".tmp";
  std::optional<std::int64_t> reserved = index_room;
  if (!reserved)
    if (auto samples = fragment_samples(path)) reserved = room_for_index(*samples);
  auto copied = copy_to_plain_mp4(path, temporary, reserved);
  if (!copied && reserved) copied = copy_to_plain_mp4(path, temporary, std::nullopt);
  if (copied && std::rename(temporary.c_str(), path.c_str()) != 0) copied = fw::fail(fw::os_error_text(errno));
  if (!copied) std::remove(temporary.c_str());
  return copied;
}

namespace {

class FfmpegWriter final : public VideoWriter {
 public:
  ~FfmpegWriter() override { close(); }

  fw::Result<void> open(const H264Settings& s, WriterAttempt attempt) {
    if (s.frame_rate == 0) return fw::fail("no frame rate for the video");
    width_ = s.width;
    height_ = s.height;
    frame_duration_ = time_units_per_second / s.frame_rate;
    int r = avformat_alloc_output_context2(&fmt_, nullptr, "mp4", s.path.c_str());
    if (r < 0 || !fmt_) return media_fail(r < 0 ? r : AVERROR(ENOMEM));

    const AVCodec* codec = nullptr;
    hardware_ = attempt == WriterAttempt::hardware;
    if (hardware_) {
      codec = avcodec_find_encoder_by_name("h264_vaapi");
      if (!codec) return fw::fail("no hardware H.264 encoder");
      r = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
      if (r < 0) return media_fail(r);
    } else {
      codec = avcodec_find_encoder_by_name("libx264");
      if (!codec) return fw::fail("libx264 is not available");
    }

    enc_ = avcodec_alloc_context3(codec);
    if (!enc_) return media_fail(AVERROR(ENOMEM));
    enc_->width = static_cast<int>(s.width);
    enc_->height = static_cast<int>(s.height);
    enc_->time_base = hundred_ns;
    enc_->framerate = AVRational{static_cast<int>(s.frame_rate), 1};
    enc_->sample_aspect_ratio = AVRational{1, 1};
    enc_->bit_rate = s.bitrate;
    enc_->max_b_frames = 0;
    enc_->profile = FF_PROFILE_H264_HIGH;
    enc_->field_order = AV_FIELD_PROGRESSIVE;
    enc_->color_range = AVCOL_RANGE_MPEG;
    enc_->colorspace = AVCOL_SPC_BT709;
    enc_->color_primaries = AVCOL_PRI_BT709;
    enc_->color_trc = AVCOL_TRC_BT709;
    if (s.keyframe_spacing > 0) enc_->gop_size = static_cast<int>(s.keyframe_spacing);
    if (fmt_->oformat->flags & AVFMT_GLOBALHEADER) enc_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

    AVDictionary* options = nullptr;
    if (hardware_) {
      enc_->pix_fmt = AV_PIX_FMT_VAAPI;
      AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
      if (!frames) return media_fail(AVERROR(ENOMEM));
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = enc_->width;
      fc->height = enc_->height;
      fc->initial_pool_size = 20;
      r = av_hwframe_ctx_init(frames);
      if (r < 0) {
        av_buffer_unref(&frames);
        return media_fail(r);
      }
      enc_->hw_frames_ctx = frames;  // owned by the context now
      av_dict_set(&options, "profile", "high", 0);
    } else {
      enc_->pix_fmt = AV_PIX_FMT_NV12;
      av_dict_set(&options, "preset", s.preset.c_str(), 0);
      if (s.min_frame_threads > 0) {
        // libx264's own choice is one and a half frame threads per processor it may run on.
        cpu_set_t allowed;
        const int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
        enc_->thread_count = std::max(static_cast<int>(s.min_frame_threads), processors * 3 / 2);
      }
      av_dict_set(&options, "profile", "high", 0);
    }
    r = avcodec_open2(enc_, codec, &options);
    av_dict_free(&options);
    if (r < 0) return media_fail(r);

    stream_ = avformat_new_stream(fmt_, nullptr);
    if (!stream_) return media_fail(AVERROR(ENOMEM));
    r = avcodec_parameters_from_context(stream_->codecpar, enc_);
    if (r < 0) return media_fail(r);
    stream_->time_base = hundred_ns;
    stream_->sample_aspect_ratio = AVRational{1, 1};
    stream_->avg_frame_rate = AVRational{static_cast<int>(s.frame_rate), 1};

    r = avio_open(&fmt_->pb, s.path.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) return media_fail(r);
    path_ = s.path;
    r = write_fragmented_header(fmt_);
    if (r < 0) return media_fail(r);

    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!pkt_ || !frame_) return media_fail(AVERROR(ENOMEM));
    if (hardware_) {
      hw_frame_ = av_frame_alloc();
      if (!hw_frame_) return media_fail(AVERROR(ENOMEM));
    }
    return {};
  }

  fw::Result<void> write(const std::uint8_t* nv12, std::int64_t time) override {
    av_frame_unref(frame_);
    frame_->format = AV_PIX_FMT_NV12;
    frame_->width = static_cast<int>(width_);
    frame_->height = static_cast<int>(height_);
    // Two planes of one packed buffer. An encoder that may keep the frame gets a copy in a
    // pooled buffer; one that has taken its own copy before send returns (libx264 does, and so
    // does the upload to a hardware surface) reads the caller's bytes in place. The first frame
    // goes as a copy and tells which kind this is.
    const std::size_t size = std::size_t{width_} * height_ * 3 / 2;
    AVBufferRef* buf = nullptr;
    if (borrow_) {
      buf = av_buffer_create(const_cast<std::uint8_t*>(nv12), size, [](void*, std::uint8_t*) {}, nullptr,
                             AV_BUFFER_FLAG_READONLY);
    } else {
      if (!pool_) pool_ = av_buffer_pool_init(size, av_buffer_alloc);
      buf = pool_ ? av_buffer_pool_get(pool_) : nullptr;
      if (buf) std::memcpy(buf->data, nv12, size);
    }
    if (!buf) return media_fail(AVERROR(ENOMEM));
    frame_->buf[0] = buf;
    frame_->data[0] = buf->data;
    frame_->linesize[0] = static_cast<int>(width_);
    frame_->data[1] = buf->data + std::size_t{width_} * height_;
    frame_->linesize[1] = static_cast<int>(width_);
    frame_->pts = time;
    frame_->sample_aspect_ratio = AVRational{1, 1};
    frame_->color_range = AVCOL_RANGE_MPEG;
    frame_->colorspace = AVCOL_SPC_BT709;
    frame_->color_primaries = AVCOL_PRI_BT709;
    frame_->color_trc = AVCOL_TRC_BT709;
    AVFrame* sent = frame_;
    if (hardware_) {
      av_frame_unref(hw_frame_);
      int r = av_hwframe_get_buffer(enc_->hw_frames_ctx, hw_frame_, 0);
      if (r < 0) return media_fail(r);
      r = av_hwframe_transfer_data(hw_frame_, frame_, 0);
      if (r < 0) return media_fail(r);
      hw_frame_->pts = time;
      sent = hw_frame_;
    }
    int r = avcodec_send_frame(enc_, sent);
    // Still referenced elsewhere: the encoder holds on to its input, so every later frame is copied.
    const bool released = av_buffer_get_ref_count(frame_->buf[0]) == 1;
    if (!probed_) borrow_ = released;
    else if (!released) borrow_ = false;
    probed_ = true;
    av_frame_unref(frame_);
    if (r < 0) return media_fail(r);
    return drain();
  }

  fw::Result<void> finish() override {
    int r = avcodec_send_frame(enc_, nullptr);
    if (r < 0 && r != AVERROR_EOF) return media_fail(r);
    if (auto drained = drain(); !drained) return drained;
    r = av_write_trailer(fmt_);
    if (r < 0) return media_fail(r);
    r = avio_closep(&fmt_->pb);
    if (r < 0) return media_fail(r);
    // The fragmented file decodes as it is, so a failed rewrite costs only the plain index.
    if (auto plain = remux_to_plain_mp4(path_); !plain)
      std::fprintf(stderr, "kelvo: could not rewrite %s as a plain MP4: %s\n", path_.c_str(), plain.error().c_str());
    return {};
  }

 private:
  fw::Result<void> drain() {
    for (;;) {
      int r = avcodec_receive_packet(enc_, pkt_);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return media_fail(r);
      pkt_->duration = frame_duration_;
      pkt_->stream_index = stream_->index;
      av_packet_rescale_ts(pkt_, enc_->time_base, stream_->time_base);
      r = av_write_frame(fmt_, pkt_);
      av_packet_unref(pkt_);
      if (r < 0) return media_fail(r);
    }
  }

  void close() {
    if (fmt_) {
      if (fmt_->pb && !(fmt_->oformat->flags & AVFMT_NOFILE)) avio_closep(&fmt_->pb);
      avformat_free_context(fmt_);
      fmt_ = nullptr;
    }
    avcodec_free_context(&enc_);
    av_frame_free(&frame_);
    av_frame_free(&hw_frame_);
    av_packet_free(&pkt_);
    av_buffer_unref(&device_);
    av_buffer_pool_uninit(&pool_);
  }

  std::uint32_t width_ = 0, height_ = 0;
  std::int64_t frame_duration_ = 0;
  std::string path_;
  bool hardware_ = false;
  bool probed_ = false;  // the first frame has shown whether the encoder keeps its input
  bool borrow_ = false;  // the caller's bytes go to the encoder without a copy
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* enc_ = nullptr;
  AVStream* stream_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* hw_frame_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVBufferPool* pool_ = nullptr;
};

// ---- reader ----

class FfmpegReader final : public VideoReader {
 public:
  ~FfmpegReader() override {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
  }

  fw::Result<void> open(const std::string& path) {
    int r = avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr);
    if (r < 0) return media_fail(r);
    r = avformat_find_stream_info(fmt_, nullptr);
    if (r < 0) return media_fail(r);
    const AVCodec* codec = nullptr;
    r = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (r < 0) return media_fail(r);
    // The first video stream; every other stream is discarded.
    stream_ = -1;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (stream_ < 0 && fmt_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) stream_ = static_cast<int>(i);
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
      if (static_cast<int>(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = fmt_->streams[stream_];
    codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return media_fail(AVERROR_DECODER_NOT_FOUND);
    dec_ = avcodec_alloc_context3(codec);
    if (!dec_) return media_fail(AVERROR(ENOMEM));
    r = avcodec_parameters_to_context(dec_, st->codecpar);
    if (r < 0) return media_fail(r);
    dec_->pkt_timebase = st->time_base;
    dec_->thread_count = 0;
    r = avcodec_open2(dec_, codec, nullptr);
    if (r < 0) return media_fail(r);
    time_base_ = st->time_base;
    // The decoder's cropped size is the display aperture.
    width_ = static_cast<std::uint32_t>(std::max(dec_->width, 0));
    height_ = static_cast<std::uint32_t>(std::max(dec_->height, 0));
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!pkt_ || !frame_) return media_fail(AVERROR(ENOMEM));
    return {};
  }

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }

  // The stream's duration as the container gives it, in 100-ns units; 0 when it gives none.
  std::int64_t duration() const {
    const AVStream* st = fmt_->streams[stream_];
    if (st->duration > 0) return av_rescale_q(st->duration, st->time_base, hundred_ns);
    if (fmt_->duration > 0) return av_rescale_q(fmt_->duration, AVRational{1, AV_TIME_BASE}, hundred_ns);
    return 0;
  }

  fw::Result<std::optional<Picture>> read() override {
    for (;;) {
      if (ended_) return std::optional<Picture>{};
      int r = avcodec_receive_frame(dec_, frame_);
      if (r == 0) return picture();
      if (r == AVERROR_EOF) {
        ended_ = true;
        return std::optional<Picture>{};
      }
      if (r != AVERROR(EAGAIN)) return media_fail(r);
      if (draining_) {
        ended_ = true;
        return std::optional<Picture>{};
      }
      r = av_read_frame(fmt_, pkt_);
      if (r == AVERROR_EOF) {
        draining_ = true;
        r = avcodec_send_packet(dec_, nullptr);
        if (r < 0 && r != AVERROR_EOF) return media_fail(r);
        continue;
      }
      if (r < 0) return fw::fail("stream error");
      if (pkt_->stream_index != stream_) {
        av_packet_unref(pkt_);
        continue;
      }
      r = avcodec_send_packet(dec_, pkt_);
      av_packet_unref(pkt_);
      if (r < 0 && r != AVERROR(EAGAIN)) return media_fail(r);
    }
  }

  fw::Result<void> seek(std::int64_t time) override {
    std::int64_t ts = av_rescale_q(time, hundred_ns, time_base_);
    int r = av_seek_frame(fmt_, stream_, ts, AVSEEK_FLAG_BACKWARD);
    if (r < 0) return media_fail(r);
    avcodec_flush_buffers(dec_);
    draining_ = false;
    ended_ = false;
    return {};
  }

 private:
  fw::Result<std::optional<Picture>> picture() {
    Picture p;
    p.width = static_cast<std::uint32_t>(std::max(frame_->width, 0));
    p.height = static_cast<std::uint32_t>(std::max(frame_->height, 0));
    if (frame_->best_effort_timestamp != AV_NOPTS_VALUE)
      p.time = av_rescale_q(frame_->best_effort_timestamp, time_base_, hundred_ns);
    const auto format = static_cast<AVPixelFormat>(frame_->format);
    const bool positive = frame_->linesize[0] > 0 && frame_->linesize[1] > 0;
    if ((format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P) && positive && frame_->linesize[2] > 0) {
      p.format = Picture::Format::yuv420p;
      for (int i = 0; i < 3; ++i) {
        p.planes[i] = frame_->data[i];
        p.strides[i] = static_cast<std::size_t>(frame_->linesize[i]);
        p.plane_bytes[i] = bytes_from(frame_, frame_->data[i]);
      }
      return p;
    }
    if (format == AV_PIX_FMT_NV12 && positive && frame_->linesize[0] == frame_->linesize[1] &&
        frame_->data[1] > frame_->data[0]) {
      auto offset = static_cast<std::size_t>(frame_->data[1] - frame_->data[0]);
      auto stride = static_cast<std::size_t>(frame_->linesize[0]);
      std::size_t length = bytes_from(frame_, frame_->data[0]);
      if (offset % stride == 0 && length > offset) {
        p.format = Picture::Format::nv12;
        p.data = frame_->data[0];
        p.length = length;
        p.stride = stride;
        p.plane_rows = offset / stride;
        return p;
      }
    }
    // Any other layout: swscale into packed NV12 at the picture's even size.
    const int w = frame_->width & ~1, h = frame_->height & ~1;
    p.format = Picture::Format::nv12;
    p.width = static_cast<std::uint32_t>(std::max(w, 0));
    p.height = static_cast<std::uint32_t>(std::max(h, 0));
    p.stride = p.width;
    p.plane_rows = p.height;
    if (w <= 0 || h <= 0) {
      p.data = nullptr;
      p.length = 0;
      return p;
    }
    sws_ = sws_getCachedContext(sws_, w, h, format, w, h, AV_PIX_FMT_NV12, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return media_fail(AVERROR(EINVAL));
    converted_.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3 / 2);
    std::uint8_t* dst[4] = {converted_.data(), converted_.data() + static_cast<std::size_t>(w) * h, nullptr, nullptr};
    int dst_lines[4] = {w, w, 0, 0};
    int r = sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, dst_lines);
    if (r < 0) return media_fail(r);
    p.data = converted_.data();
    p.length = converted_.size();
    return p;
  }

  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* sws_ = nullptr;
  fw::Bytes converted_;
  AVRational time_base_{1, 1};
  int stream_ = -1;
  std::uint32_t width_ = 0, height_ = 0;
  bool draining_ = false;
  bool ended_ = false;
};

}  // namespace

std::string error_text(int code) {
  // FFmpeg passes the system's errors on as negated errno values, told as any failed system call
  // is; its own codes are tags far below them.
  if (code < 0 && code > -4096) return fw::os_error_text(-code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
  char message[AV_ERROR_MAX_STRING_SIZE * 4] = {};
  if (av_strerror(code, message, sizeof message) < 0) return hex;
  std::string text = message;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return hex;
  return text + " (" + hex + ")";
}

struct BgrxScaler::State {
  SwsContext* sws = nullptr;
  ~State() { sws_freeContext(sws); }
};

BgrxScaler::BgrxScaler() : state_(std::make_unique<State>()) {}
BgrxScaler::~BgrxScaler() = default;

fw::Result<void> BgrxScaler::scale(const Picture& picture, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                                   std::size_t stride) {
  if (picture.width < 2 || picture.height < 2 || width == 0 || height == 0 || stride < std::size_t{width} * 4)
    return fw::fail("scale picture: empty size");
  const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
  const std::uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
  int lines[4] = {0, 0, 0, 0};
  AVPixelFormat format = AV_PIX_FMT_NV12;
  if (picture.format == Picture::Format::yuv420p) {
    format = AV_PIX_FMT_YUV420P;
    const std::size_t rows[3] = {picture.height, (picture.height + 1) / 2, (picture.height + 1) / 2};
    for (int i = 0; i < 3; ++i) {
      if (!picture.planes[i] || picture.plane_bytes[i] < picture.strides[i] * (rows[i] - 1) + (i ? (picture.width + 1) / 2 : picture.width))
        return fw::fail("scale picture: decoded frame smaller than expected");
      src[i] = picture.planes[i];
      lines[i] = static_cast<int>(picture.strides[i]);
    }
  } else {
    const std::size_t need = picture.stride * (picture.plane_rows + (picture.height + 1) / 2);
    if (!picture.data || picture.stride < picture.width || picture.plane_rows < picture.height || picture.length < need)
      return fw::fail("scale picture: decoded frame smaller than expected");
    src[0] = picture.data;
    src[1] = picture.data + picture.stride * picture.plane_rows;
    lines[0] = lines[1] = static_cast<int>(picture.stride);
  }
  const int ow = static_cast<int>(width), oh = static_cast<int>(height);
  SwsContext* sws = sws_getCachedContext(state_->sws, w, h, format, ow, oh, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr);
  if (!sws) return media_fail(AVERROR(EINVAL));
  if (sws != state_->sws) {
    state_->sws = sws;
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
  }
  std::uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
  int dst_lines[4] = {static_cast<int>(stride), 0, 0, 0};
  int r = sws_scale(sws, src, lines, 0, h, dst, dst_lines);
  if (r < 0) return media_fail(r);
  return {};
}

fw::Result<std::unique_ptr<VideoWriter>> open_h264_writer(const H264Settings& settings, WriterAttempt attempt) {
  quiet_log();
  auto writer = std::make_unique<FfmpegWriter>();
  if (auto opened = writer->open(settings, attempt); !opened) return fw::fail(opened.error());
  return std::unique_ptr<VideoWriter>(std::move(writer));
}

fw::Result<std::unique_ptr<VideoReader>> open_video_reader(const std::string& path) {
  quiet_log();
  auto reader = std::make_unique<FfmpegReader>();
  if (auto opened = reader->open(path); !opened) return fw::fail(opened.error());
  return std::unique_ptr<VideoReader>(std::move(reader));
}

fw::Result<VideoFacts> probe_video(const std::string& path) {
  quiet_log();
  FfmpegReader reader;
  if (auto opened = reader.open(path); !opened) return fw::fail(opened.error());
  auto first = reader.read();
  if (!first) return fw::fail(first.error());
  if (!*first) return fw::fail("the video holds no picture");
  return VideoFacts{reader.width(), reader.height(), reader.duration()};
}

fw::Result<std::int64_t> packet_span(const std::string& path) {
  quiet_log();
  AVFormatContext* fmt = nullptr;
  int r = avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
  if (r < 0) return media_fail(r);
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> owned(&fmt, avformat_close_input);
  r = avformat_find_stream_info(fmt, nullptr);
  if (r < 0) return media_fail(r);
  const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0) return media_fail(stream);
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) return media_fail(AVERROR(ENOMEM));
  std::int64_t end = 0;
  // Packets only, nothing decoded: a read error is where a file cut short ends.
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == stream && pkt->pts != AV_NOPTS_VALUE && pkt->size > 0) {
      const AVRational tb = fmt->streams[stream]->time_base;
      end = std::max(end, av_rescale_q(pkt->pts + std::max<std::int64_t>(pkt->duration, 0), tb, hundred_ns));
    }
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return end;
}

// ---- fakes ----

FakeVideoWriter::~FakeVideoWriter() {
  if (!log_->finished) log_->dropped = true;
}

fw::Result<void> FakeVideoWriter::write(const std::uint8_t* nv12, std::int64_t time) {
  if (log_->fail_write) return fw::fail(*log_->fail_write);
  log_->times.push_back(time);
  if (log_->keep_frames) {
    std::size_t size = std::size_t{settings_.width} * settings_.height * 3 / 2;
    log_->frames.emplace_back(nv12, nv12 + size);
  }
  return {};
}

fw::Result<void> FakeVideoWriter::finish() {
  if (log_->fail_finish) return fw::fail(*log_->fail_finish);
  log_->finished = true;
  return {};
}

fw::Result<std::optional<Picture>> FakeVideoReader::read() {
  if (next_ >= frames_.size()) return std::optional<Picture>{};
  const Frame& f = frames_[next_++];
  Picture p;
  p.format = f.format;
  p.width = f.width;
  p.height = f.height;
  p.time = f.time;
  if (f.format == Picture::Format::nv12) {
    p.data = f.bytes.data();
    p.length = f.bytes.size();
    p.stride = f.stride;
    p.plane_rows = f.plane_rows;
  } else {
    std::size_t luma = std::size_t{f.width} * f.height;
    std::size_t chroma = std::size_t{(f.width + 1) / 2} * ((f.height + 1) / 2);
    std::size_t offsets[3] = {0, luma, luma + chroma};
    std::size_t strides[3] = {f.width, (f.width + 1) / 2, (f.width + 1) / 2};
    for (int i = 0; i < 3; ++i) {
      std::size_t at = std::min(offsets[i], f.bytes.size());
      p.planes[i] = f.bytes.data() + at;
      p.strides[i] = strides[i];
      p.plane_bytes[i] = f.bytes.size() - at;
    }
  }
  return p;
}

fw::Result<void> FakeVideoReader::seek(std::int64_t time) {
  next_ = 0;
  for (std::size_t i = 0; i < frames_.size(); ++i)
    if (frames_[i].time && *frames_[i].time <= time) next_ = i;
  return {};
}

}  // namespace kelvo::media
