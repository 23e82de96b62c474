// The recorder's encoder module: the output-size rule, BGRA scaling and BGRA to NV12 conversion
//, and the H.264 writer's rules over platform/media.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/types.h"
#include "platform/media.h"
#include "src/recording/recording_format.h"

namespace kelvo {

// A rectangle of the output picture, x1 and y1 exclusive.
struct Region {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Writes the destination pixels of `region` (clipped to dw × dh) from the sw × sh source: copy
// mode when the source is at most one pixel larger each way, else area averaging.
void scale_bgra_region(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint8_t* dst,
                       std::uint32_t dw, std::uint32_t dh, Region region);

// Converts every 2 × 2 block that `region` touches of the W × H BGRA picture into the NV12
// picture of the same size.
void bgra_to_nv12_region(const std::uint8_t* src, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12,
                         Region region);

// The widest vector instructions the NV12 conversion uses: the processor's widest at start.
// Every width gives the same bytes; lowering it lets each be checked on one machine.
enum class Simd { plain, sse2, avx2, avx512 };
// Uses at most `widest` (never more than the processor has); returns what is used now.
Simd limit_conversion_simd(Simd widest);

// Scaling and NV12 conversion in one pass, two output rows at a time: the same bytes as
// scale_bgra_region into an output-size picture followed by bgra_to_nv12_region over the same
// region, without the output-size picture. In copy mode the rows are read where they lie in the
// source. Sizes as the recorder has them: the output's even; its buffers are kept between frames.
class FrameConverter {
 public:
  FrameConverter(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t out_width,
                 std::uint32_t out_height);

  // Writes the NV12 bytes of every 2 × 2 block that `region` touches. With `samples`, the whole
  // picture must be converted, and it is filled with the activity grid of the scaled picture:
  // each fourth pixel of each fourth row, its four bytes as they are.
  void convert(const std::uint8_t* src, std::uint8_t* nv12, Region region,
               std::vector<std::uint8_t>* samples = nullptr);

  // The bytes of the activity grid that convert() fills.
  std::size_t grid_bytes() const { return grid_row() * ((dh_ + 3) / 4); }

 private:
  const std::uint8_t* output_row(const std::uint8_t* src, std::uint32_t y, std::uint32_t x0, std::uint32_t x1,
                                 std::uint8_t* spare);
  std::size_t grid_row() const { return std::size_t{(dw_ + 3) / 4} * 4; }

  std::uint32_t sw_, sh_, dw_, dh_;
  bool copy_;
  std::vector<std::uint32_t> columns_;  // scaling: each output column's source columns, first and end
  std::vector<std::uint16_t> sums_;     // scaling: one row's source bytes summed down its box
  std::vector<std::uint8_t> rows_;      // two output rows, when they are not in the source as they are
};

namespace encoder {

// Longer side at most 1920, both even and at least 2.
std::pair<std::uint32_t, std::uint32_t> output_size(std::uint32_t w, std::uint32_t h);

// A key frame takes one of libx264's frame threads for several frame periods, the longer the
// busier the machine. With its own choice on two processors (three threads) the frames behind it
// then wait in the encode call, and both writers with them: a recording loses frames at every key
// frame of either video. Frames in flight for this span in either writer, with the channel's, give
// a key frame time to finish. The same count on every machine: more (libx264's own choice on many
// processors) would only hold more frames, which a killed recording loses.
inline constexpr std::uint32_t writer_frame_threads = recording_format::frames_in(std::chrono::milliseconds(200));

// Opens one writer attempt; the file has already been deleted.
using WriterFactory = std::function<fw::Result<std::unique_ptr<media::VideoWriter>>(
    const media::H264Settings&, media::WriterAttempt)>;

// The real writers of platform/media.
WriterFactory media_writers();

struct Encoder {
  std::unique_ptr<media::VideoWriter> writer;
  std::uint64_t frames_written = 0;
  std::int64_t last_time = -1;
  std::uint32_t source_width = 0, source_height = 0;
  std::uint32_t width = 0, height = 0;  // the output size
};

// Deletes the file, then tries a hardware writer and then libx264 (deleting the file before
// each). Both failing: "could not start the H.264 encoder: " and the second text.
fw::Result<Encoder> start(const std::string& path, std::uint32_t width, std::uint32_t height, bool master,
                          const WriterFactory& writers = media_writers());

// Writes `size` bytes of NV12 at the output size; the time used is max(time, last_time + 1).
fw::Result<std::int64_t> encode_frame(Encoder& encoder, const std::uint8_t* nv12, std::size_t size,
                                      std::int64_t time);

// "nothing was recorded" without frames; else the trailer ("finish video: " on failure). The
// writer is released in every case.
fw::Result<void> finish(Encoder encoder);

}  // namespace encoder

}  // namespace kelvo
