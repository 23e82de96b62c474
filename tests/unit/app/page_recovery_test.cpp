// What the notification of ended pages says, and which window a label names.
#include "src/app/page_recovery.h"

#include <gtest/gtest.h>

namespace {

using kelvo::WindowKind;

TEST(PageRecovery, LabelsNameTheirKindOfWindow) {
  const std::pair<const char*, WindowKind> cases[] = {
      {"overlay-0", WindowKind::overlay},
      {"overlay-12", WindowKind::overlay},
      {"overlay-", WindowKind::other},
      {"overlay-x", WindowKind::other},
      {"editor-20260101-101010-123", WindowKind::editor},
      {"spare-editor", WindowKind::spare_editor},
      {"recording-20260101-101010", WindowKind::recording_panel},
      {"video-20260101-101010", WindowKind::video_editor},
      {"settings", WindowKind::settings},
      {"updates", WindowKind::updates},
      {"main", WindowKind::other},
  };
  for (const auto& [label, kind] : cases) EXPECT_EQ(kelvo::window_kind(label), kind) << label;
}

TEST(PageRecovery, OneNoticeNamesEachKindOnceAndWhatWasLost) {
  struct Case {
    std::vector<std::string> labels;
    bool out_of_memory;
    bool capture_ended;
    std::string title;
    std::string body;
  };
  const Case cases[] = {
      {{"overlay-0", "overlay-1"}, false, true, "A kelvo window was reloaded",
       "The capture overlay stopped unexpectedly and was loaded again. The capture that was open was cancelled; "
       "press the hotkey to capture again."},
      {{"editor-1"}, false, false, "A kelvo window was reloaded",
       "The image editor stopped unexpectedly and was loaded again. The image editor shows its capture as last "
       "autosaved."},
      {{"recording-1"}, true, false, "A kelvo window was reloaded",
       "The recording panel ran out of memory and was loaded again."},
      {{"overlay-0", "video-1", "editor-2", "recording-3"}, false, true, "kelvo windows were reloaded",
       "The capture overlay, the video editor, the image editor and the recording panel stopped unexpectedly and "
       "were loaded again. The capture that was open was cancelled; press the hotkey to capture again. The image "
       "editor shows its capture as last autosaved. The video editor shows its recording as last autosaved."},
      // The editors share the overlays' web process: parked overlays and the spare editor are
      // nothing the user saw.
      {{"overlay-0", "overlay-1", "spare-editor", "editor-2"}, false, false, "A kelvo window was reloaded",
       "The image editor stopped unexpectedly and was loaded again. The image editor shows its capture as last "
       "autosaved."},
  };
  for (const auto& c : cases) {
    fw::PagesEnded ended{c.labels, c.out_of_memory};
    auto notice = kelvo::pages_ended_notice(ended, c.capture_ended);
    ASSERT_TRUE(notice) << c.labels.back();
    EXPECT_EQ(notice->title, c.title) << c.labels.back();
    EXPECT_EQ(notice->body, c.body) << c.labels.back();
  }
}

TEST(PageRecovery, PagesNoOneSawEndWithoutANotice) {
  for (const std::vector<std::string>& labels :
       {std::vector<std::string>{"overlay-0", "overlay-1"}, {"spare-editor"}, {"overlay-0", "spare-editor"}})
    EXPECT_FALSE(kelvo::pages_ended_notice(fw::PagesEnded{labels, false}, false)) << labels.back();
}

}  // namespace
