#include "tests/support/fakes/media.h"

#include <algorithm>

namespace kelvo::media {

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
