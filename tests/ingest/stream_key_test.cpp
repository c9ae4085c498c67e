/*
 * Checks how a stream key is masked: an absent or empty key gives "<aucune>", one to four
 * characters give only asterisks, and a longer key shows its last four characters after "***".
 */
#include "ingest/stream_key.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

TEST(MaskStreamKey, Forms) {
  EXPECT_EQ(mask_stream_key(std::nullopt), "<aucune>");
  EXPECT_EQ(mask_stream_key(""), "<aucune>");
  EXPECT_EQ(mask_stream_key("a"), "****");
  EXPECT_EQ(mask_stream_key("abcd"), "****");
  EXPECT_EQ(mask_stream_key("abcde"), "***bcde");
  EXPECT_EQ(mask_stream_key(std::string("live_123456789_abcdefXYZ")), "***fXYZ");
  EXPECT_EQ(mask_stream_key(std::optional<std::string>("secretkey")), "***tkey");
  // Characters, not bytes.
  EXPECT_EQ(mask_stream_key("éééé"), "****");
  EXPECT_EQ(mask_stream_key("xéééé"), "***éééé");
}

}  // namespace
}  // namespace qh
