// In-memory stand-ins for the H.264 writer and the video reader of platform/media.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media.h"

namespace kelvo::media {

// What a fake writer saw, shared with the test.
struct FakeWriterLog {
  std::vector<std::int64_t> times;
  std::vector<fw::Bytes> frames;  // copies, only when keep_frames
  bool keep_frames = false;
  bool finished = false;
  bool dropped = false;
  std::optional<std::string> fail_write;   // every write fails with this text
  std::optional<std::string> fail_finish;
};

class FakeVideoWriter : public VideoWriter {
 public:
  FakeVideoWriter(H264Settings settings, std::shared_ptr<FakeWriterLog> log)
      : settings_(std::move(settings)), log_(std::move(log)) {}
  ~FakeVideoWriter() override;
  fw::Result<void> write(const std::uint8_t* nv12, std::int64_t time) override;
  fw::Result<void> finish() override;
  const H264Settings& settings() const { return settings_; }

 private:
  H264Settings settings_;
  std::shared_ptr<FakeWriterLog> log_;
};

// Hands out the pictures given, in order, then the end.
class FakeVideoReader : public VideoReader {
 public:
  struct Frame {
    Picture::Format format = Picture::Format::nv12;
    std::uint32_t width = 0, height = 0;
    fw::Bytes bytes;               // nv12: the whole buffer; yuv420p: the three planes back to back
    std::size_t stride = 0, plane_rows = 0;  // nv12
    std::optional<std::int64_t> time;
  };
  FakeVideoReader(std::uint32_t width, std::uint32_t height, std::vector<Frame> frames)
      : width_(width), height_(height), frames_(std::move(frames)) {}
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  fw::Result<std::optional<Picture>> read() override;
  fw::Result<void> seek(std::int64_t time) override;

 private:
  std::uint32_t width_, height_;
  std::vector<Frame> frames_;
  std::size_t next_ = 0;
};

}  // namespace kelvo::media
