// The H.264 writers over FFmpeg: VAAPI or libx264 into a fragmented MP4, rewritten plain when finished.
#include "platform/media.h"


#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "platform/media_ffmpeg.h"

namespace kelvo::media {

namespace {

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
      // libx264's own choice is one and a half frame threads per processor; a count of the
      // caller's keeps the frames it holds, and the bytes it writes, the same on every machine.
      if (s.frame_threads > 0) enc_->thread_count = static_cast<int>(s.frame_threads);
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

  fw::Result<void> write(const std::uint8_t* nv12, std::int64_t time) override { return noted(send(nv12, time)); }

  fw::Result<void> finish() override { return noted(flush_and_close()); }

 private:
  // A failed write may have left half a fragment at the file's end; close() cuts it off.
  fw::Result<void> noted(fw::Result<void> result) {
    if (!result) failed_ = true;
    return result;
  }

  fw::Result<void> send(const std::uint8_t* nv12, std::int64_t time) {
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

  fw::Result<void> flush_and_close() {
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
      if (failed_ && !path_.empty())
        if (auto trimmed = trim_to_whole_fragments(path_); !trimmed)
          std::fprintf(stderr, "kelvo: could not cut %s back to its last whole fragment: %s\n", path_.c_str(),
                       trimmed.error().c_str());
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
  bool failed_ = false;  // a write or the finish failed
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* enc_ = nullptr;
  AVStream* stream_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* hw_frame_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVBufferPool* pool_ = nullptr;
};

}  // namespace

fw::Result<std::unique_ptr<VideoWriter>> open_h264_writer(const H264Settings& settings, WriterAttempt attempt) {
  quiet_log();
  auto writer = std::make_unique<FfmpegWriter>();
  if (auto opened = writer->open(settings, attempt); !opened) return fw::fail(opened.error());
  return std::unique_ptr<VideoWriter>(std::move(writer));
}

}  // namespace kelvo::media
