// Video reading over FFmpeg: the first video stream decoded in presentation order, handed out
// as packed NV12 or three-plane 4:2:0 pictures.
#include "platform/media_reader.h"

#include <algorithm>
#include <memory>

extern "C" {
#include <libavutil/error.h>
}

#include "platform/media_ffmpeg.h"

namespace kelvo::media {

namespace {

// The bytes from `p` to the end of the frame buffer that holds it, or 0 when none does.
std::size_t bytes_from(const AVFrame* frame, const std::uint8_t* p) {
  for (const AVBufferRef* buf : frame->buf) {
    if (!buf || !p) continue;
    if (p >= buf->data && p < buf->data + buf->size)
      return static_cast<std::size_t>(buf->data + buf->size - p);
  }
  return 0;
}

}  // namespace

FfmpegReader::~FfmpegReader() {
  sws_freeContext(sws_);
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
  avformat_close_input(&fmt_);
}

fw::Result<void> FfmpegReader::open(const std::string& path) {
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

std::int64_t FfmpegReader::duration() const {
  const AVStream* st = fmt_->streams[stream_];
  if (st->duration > 0) return av_rescale_q(st->duration, st->time_base, hundred_ns);
  if (fmt_->duration > 0) return av_rescale_q(fmt_->duration, AVRational{1, AV_TIME_BASE}, hundred_ns);
  return 0;
}

fw::Result<std::optional<Picture>> FfmpegReader::read() {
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

fw::Result<void> FfmpegReader::seek(std::int64_t time) {
  std::int64_t ts = av_rescale_q(time, hundred_ns, time_base_);
  int r = av_seek_frame(fmt_, stream_, ts, AVSEEK_FLAG_BACKWARD);
  if (r < 0) return media_fail(r);
  avcodec_flush_buffers(dec_);
  draining_ = false;
  ended_ = false;
  return {};
}

fw::Result<std::optional<Picture>> FfmpegReader::picture() {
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

fw::Result<std::unique_ptr<VideoReader>> open_video_reader(const std::string& path) {
  quiet_log();
  auto reader = std::make_unique<FfmpegReader>();
  if (auto opened = reader->open(path); !opened) return fw::fail(opened.error());
  return std::unique_ptr<VideoReader>(std::move(reader));
}

}  // namespace kelvo::media
