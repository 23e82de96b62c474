// Decoded pictures scaled to packed BGRX over libswscale, for a preview painted beside the page.
#include "platform/media.h"

#include <memory>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/media_ffmpeg.h"

namespace kelvo::media {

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

}  // namespace kelvo::media
