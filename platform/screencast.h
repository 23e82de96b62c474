// The desktop's screen-cast portal as the recorder uses it on Wayland: which of the shared
// monitors holds the selection, where the selection lies in that monitor's frames, what the
// portal's answers say, and the restore token that spares the user the question next time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/types.h"
#include "platform/rect.h"

typedef struct _GVariant GVariant;

namespace platform::screencast {

// One monitor the portal shares: its PipeWire node and its place in the compositor's logical
// layout.
struct Stream {
  std::uint32_t node = 0;
  Rect logical;
};

// The part of a frame that holds the selection: the frame's pixels from (source_x, source_y)
// go to the selection's image at (target_x, target_y), w × h of them. The rest of the selection
// lies off the monitor and stays black.
struct Crop {
  std::uint32_t source_x = 0;
  std::uint32_t source_y = 0;
  std::uint32_t target_x = 0;
  std::uint32_t target_y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

// What Start answered.
struct Started {
  std::vector<Stream> streams;
  std::optional<std::string> restore_token;  // a new token to keep, when the portal gave one
};

// The cursor modes' bits of the portal.
inline constexpr std::uint32_t cursor_hidden = 1, cursor_embedded = 2, cursor_metadata = 4;

// The cursor beside the frames where the portal offers it; else none at all, since a cursor drawn
// into the frames would be in the editable master too.
std::uint32_t cursor_mode_for(std::uint32_t available);

// The stream whose monitor holds the selection's centre. The selection is in physical pixels,
// each monitor at its logical place times its scale; the scale is not known before the frames
// come, so whole scales are tried from 1 up.
std::optional<std::size_t> stream_holding(const std::vector<Stream>& streams, const Rect& selection);

// The crop of a frame of frame_w × frame_h pixels of the stream (the monitor's scale is the
// frame's width over the logical width); nothing when the selection misses the monitor.
std::optional<Crop> crop_for(const Rect& selection, const Stream& stream, std::uint32_t frame_w, std::uint32_t frame_h);

// A Request's Response: its code and results (a{sv}), decoded for each step. A code other than 0
// is the portal's refusal, told as its reason.
fw::Result<std::string> session_handle(std::uint32_t code, GVariant* results);
fw::Result<void> sources_selected(std::uint32_t code, GVariant* results);
fw::Result<Started> started(std::uint32_t code, GVariant* results);

// The restore token beside the registry's store (the file `screencast-token` in its folder).
std::string token_file();
// The stored token, or nothing when there is none or the file does not hold one.
std::optional<std::string> load_token(const std::string& file);
// Replaces the stored token, readable by the user alone; a token that is not one line of
// printable text is refused.
fw::Result<void> save_token(const std::string& file, const std::string& token);
// Forgets the token (the portal no longer takes it).
void forget_token(const std::string& file);

}  // namespace platform::screencast
