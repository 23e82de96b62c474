// Checks of a video file: whether it decodes, its size and duration, and how far its packets reach.
#include "platform/media.h"

#include <algorithm>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/media_ffmpeg.h"
#include "platform/media_reader.h"

namespace kelvo::media {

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

}  // namespace kelvo::media
