// The AMF0 encoders of the ingest connection.
#include "ingest/rtmp_server.hpp"

#include <gtest/gtest.h>

namespace qh {
namespace {

Bytes hex(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(uint8_t(x));
  return b;
}

TEST(CommandReplies, ConnectionEncoders) {
  EXPECT_EQ(IngestConnection::_amf0_obj(rtmp::amf0::Json::object()), hex({0x03, 0, 0, 9}));
  EXPECT_EQ(IngestConnection::_amf0_obj({{"x", true}}), hex({0x03, 0x00, 0x01, 0x78, 0x01, 0x01, 0x00, 0x00, 0x09}));
  // 31 is 1.9375 x 2^4: the biased exponent 1023 + 4 is 0x403 and the fraction .9375 is hex F, so
  // the big-endian double starts 40 3F after the number marker 00.
  EXPECT_EQ(IngestConnection::_amf0_num(31), hex({0x00, 0x40, 0x3F, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(IngestConnection::_amf0_str(""), hex({0x02, 0x00, 0x00}));
}

}  // namespace
}  // namespace qh
