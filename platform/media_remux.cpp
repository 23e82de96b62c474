// A finished fragmented MP4 rewritten as a plain one with its index in front, and the count of
// samples its fragments announce.
#include "platform/media.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "platform/media_ffmpeg.h"

namespace kelvo::media {

namespace {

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

fw::Result<bool> trim_to_whole_fragments(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return fw::fail(fw::os_error_text(errno));
  if (fseeko(file.get(), 0, SEEK_END) != 0) return fw::fail(fw::os_error_text(errno));
  const off_t length = ftello(file.get());
  if (length < 0) return fw::fail(fw::os_error_text(errno));
  auto u32 = [](const unsigned char* b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  };
  const auto end = static_cast<std::uint64_t>(length);
  // The end of the last top-level box after which the file is whole: a fragment counts once its
  // "mdat" is complete, since the "moof" before it announces frames the "mdat" holds.
  std::uint64_t whole = 0, at = 0;
  bool fragments = false, open_fragment = false;
  while (at + 8 <= end) {
    unsigned char head[16];
    if (fseeko(file.get(), static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(head, 1, 8, file.get()) != 8) break;
    std::uint64_t size = u32(head);
    std::uint64_t header = 8;
    if (size == 1) {
      if (std::fread(head + 8, 1, 8, file.get()) != 8) break;
      size = std::uint64_t{u32(head + 8)} << 32 | u32(head + 12);
      header = 16;
    } else if (size == 0) {
      break;  // "to the end of the file": the writers never leave one in a fragmented file
    }
    if (size < header || at + size > end) break;
    const std::string type(reinterpret_cast<const char*>(head + 4), 4);
    at += size;
    if (type == "moof") {
      fragments = open_fragment = true;
      continue;
    }
    if (type == "mdat") open_fragment = false;
    if (!open_fragment) whole = at;
  }
  file.reset();
  if (!fragments || whole == end) return false;
  if (::truncate(path.c_str(), static_cast<off_t>(whole)) != 0) return fw::fail(fw::os_error_text(errno));
  return true;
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

}  // namespace kelvo::media
