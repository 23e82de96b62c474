// The video reader over FFmpeg, which the probes open as well. Only platform/media_*.cpp include it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include "platform/media.h"

namespace kelvo::media {

class FfmpegReader final : public VideoReader {
 public:
  ~FfmpegReader() override;
  fw::Result<void> open(const std::string& path);

  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  // The stream's duration as the container gives it, in 100-ns units; 0 when it gives none.
  std::int64_t duration() const;
  fw::Result<std::optional<Picture>> read() override;
  fw::Result<void> seek(std::int64_t time) override;

 private:
  fw::Result<std::optional<Picture>> picture();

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

}  // namespace kelvo::media
