#include "rtmp/bitrate_meter.hpp"

#include <gtest/gtest.h>

namespace qh::rtmp {
namespace {

struct MeterTest : ::testing::Test {
  double now = 100.0;
  BitrateMeter meter{[this] { return now; }};
  // One group of pictures: a lead-track keyframe at `ts` followed by `bytes`
  // of other frames (a keyframe's own size is part of its group).
  void gop(int64_t ts, int64_t bytes) {
    meter.add(bytes / 2, ts, true, 0);
    meter.add(bytes - bytes / 2, ts + 10);
  }
};

TEST_F(MeterTest, AbsentUntilTwoLeadTrackKeyframes) {
  EXPECT_EQ(meter.bps(), std::nullopt);
  meter.add(1000, 0);
  meter.add(1000, 20);
  EXPECT_EQ(meter.bps(), std::nullopt);  // audio only
  meter.add(5000, 40, true);
  EXPECT_EQ(meter.bps(), std::nullopt);  // one keyframe
}

TEST_F(MeterTest, RateOverWholeGroupsWithinTheWindow) {
  gop(0, 500000);
  meter.add(1, 2000, true);
  EXPECT_EQ(meter.bps(), 2000000);

  // Keyframes every 2000 ms: the span reaches 4000 ms back, not 6000.
  BitrateMeter m2{[this] { return now; }};
  int64_t bytes[] = {100000, 200000, 300000, 400000};
  for (int i = 0; i < 4; ++i) {
    m2.add(bytes[i], i * 2000, true);
  }
  m2.add(1, 8000, true);
  // marks at 0,2000,4000,6000,8000 -> span 4000..8000 = bytes of groups 2 and 3.
  EXPECT_EQ(m2.bps(), int64_t(300000 + 400000) * 8 * 1000 / 4000);

  // Keyframes every 5000 ms: the newest group alone.
  BitrateMeter m3{[this] { return now; }};
  m3.add(1000, 0, true);
  m3.add(2000, 5000, true);
  m3.add(1, 10000, true);
  EXPECT_EQ(m3.bps(), 2000 * 8 * 1000 / 5000);
}

TEST_F(MeterTest, OtherTracksAndStaleKeyframesAddNoMark) {
  meter.add(1000, 0, true, 3);    // lead track 3
  meter.add(1000, 500, true, 1);  // another track: bytes only
  meter.add(1000, 500, true, 3);
  meter.add(1000, 500, true, 3);  // same timestamp as the newest mark
  meter.add(1000, 400, true, 3);  // older
  EXPECT_EQ(meter.bps(), 2000 * 8 * 1000 / 500);
}

TEST_F(MeterTest, BackwardJumpOfMoreThanOneSecondResets) {
  gop(5000, 1000);
  meter.add(1, 7000, true);
  ASSERT_TRUE(meter.bps());
  meter.add(10, 6000);  // 1000 ms back: kept
  EXPECT_TRUE(meter.bps());
  meter.add(10, 5999);  // 1001 ms back: reset
  EXPECT_EQ(meter.bps(), std::nullopt);
  meter.add(10, 0, true, 2);  // a new lead track is chosen
  meter.add(10, 1000, true, 2);
  EXPECT_EQ(meter.bps(), 10 * 8);  // the bytes of the group from 0 to 1000
}

TEST_F(MeterTest, StaleAfterThreeSeconds) {
  gop(0, 1000);
  meter.add(1, 1000, true);
  now += 3.0;
  EXPECT_EQ(meter.bps(), 8000);
  now += 0.001;
  EXPECT_EQ(meter.bps(), 0);
}

TEST_F(MeterTest, KeepsTheNewestSixtyFourMarks) {
  // 70 keyframes 10 ms apart, 100 bytes each: all within the window, so the span
  // starts at the oldest mark held (the 7th keyframe).
  for (int i = 0; i < 70; ++i) meter.add(100, i * 10, true);
  EXPECT_EQ(meter.bps(), int64_t(63 * 100) * 8 * 1000 / (63 * 10));
}

}  // namespace
}  // namespace qh::rtmp
