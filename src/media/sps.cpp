// The displayed picture size from video sequence headers (media/sps.hpp).
//
// Byte work on what a publisher sent: every read is bounds-checked and every
// loop is bounded by its input; a parse that runs out of bytes gives no size.
#include "media/sps.hpp"

#include "media/sps_bit_reader.hpp"
#include "rtmp/byte_order.hpp"

#include <algorithm>

namespace qh::media {
namespace be = rtmp::be;
using Span = std::span<const uint8_t>;

namespace {

// The displayed size: the cropped one when it leaves a picture, else the coded one.
Resolution cropped(int64_t width, int64_t height, int64_t unit_x, int64_t unit_y, uint64_t left, uint64_t right,
                   uint64_t top, uint64_t bottom) {
  // Every code is below 2^32, so this is exact in 64 bits.
  const int64_t w = width - unit_x * int64_t(left + right);
  const int64_t h = height - unit_y * int64_t(top + bottom);
  if (w > 0 && h > 0) return Resolution{w, h};
  return Resolution{width, height};
}

// SubWidthC and SubHeightC by chroma_format_idc (the same in H.264 and HEVC):
// without chroma planes to subsample (monochrome, separate colour planes) 1 and
// 1; a value the standards do not define is not refused and takes 2 and 1.
std::pair<int64_t, int64_t> chroma_subsampling(uint64_t chroma_format_idc, uint64_t separate_colour_plane) {
  if (chroma_format_idc == 0 || separate_colour_plane || chroma_format_idc == 3) return {1, 1};
  if (chroma_format_idc == 1) return {2, 2};
  return {2, 1};
}

bool is_chroma_profile(uint64_t profile_idc) {
  switch (profile_idc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
    case 128:
    case 138:
    case 139:
    case 134:
    case 135:
      return true;
    default:
      return false;
  }
}

// An H.264 SPS NAL header: forbidden_zero_bit 0, nal_unit_type 7 and any
// nal_ref_idc the standard allows for an SPS (1 to 3, not only 3: some hardware
// encoders write 0x27 or 0x47, and their tracks have a size like any other).
bool is_h264_sps_header(uint8_t b) { return b == 0x27 || b == 0x47 || b == 0x67; }

}  // namespace

std::optional<Resolution> _parse_h264_sps_resolution(std::span<const uint8_t> sps_nal) {
  try {
    SpsBitReader r(sps_nal, 1);
    const uint64_t profile_idc = r.read_bits(8);
    r.skip_bits(8);  // constraint_set0..5 flags, reserved_zero_2bits
    r.skip_bits(8);  // level_idc
    r.ue();          // seq_parameter_set_id
    uint64_t chroma_format_idc = 1;
    uint64_t separate_colour_plane = 0;
    if (is_chroma_profile(profile_idc)) {
      chroma_format_idc = r.ue();
      if (chroma_format_idc == 3) separate_colour_plane = r.read_bits(1);
      r.ue();                // bit_depth_luma_minus8
      r.ue();                // bit_depth_chroma_minus8
      r.skip_bits(1);        // qpprime_y_zero_transform_bypass_flag
      if (r.read_bits(1)) {  // seq_scaling_matrix_present_flag
        const int lists = chroma_format_idc != 3 ? 8 : 12;
        for (int i = 0; i < lists; ++i) {
          if (!r.read_bits(1)) continue;  // seq_scaling_list_present_flag[i]
          const int entries = i < 6 ? 16 : 64;
          int64_t last_scale = 8, next_scale = 8;
          for (int j = 0; j < entries; ++j) {
            if (next_scale != 0) {
              const int64_t delta_scale = r.se();
              next_scale = ((last_scale + delta_scale + 256) % 256 + 256) % 256;
            }
            if (next_scale != 0) last_scale = next_scale;
          }
        }
      }
    }
    r.ue();  // log2_max_frame_num_minus4
    const uint64_t pic_order_cnt_type = r.ue();
    if (pic_order_cnt_type == 0) {
      r.ue();  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pic_order_cnt_type == 1) {
      r.skip_bits(1);  // delta_pic_order_always_zero_flag
      r.ue();          // offset_for_non_ref_pic
      r.ue();          // offset_for_top_to_bottom_field
      // Each code takes at least one bit, so this ends with the payload at the latest.
      const uint64_t cycle = r.ue();
      for (uint64_t i = 0; i < cycle; ++i) r.ue();  // offset_for_ref_frame[i]
    }
    r.ue();          // max_num_ref_frames
    r.skip_bits(1);  // gaps_in_frame_num_value_allowed_flag
    const int64_t width = int64_t(r.ue() + 1) * 16;
    const int64_t map_units = int64_t(r.ue() + 1);
    const int64_t frame_mbs_only = int64_t(r.read_bits(1));
    const int64_t height = map_units * 16 * (2 - frame_mbs_only);
    if (!frame_mbs_only) r.skip_bits(1);                    // mb_adaptive_frame_field_flag
    r.skip_bits(1);                                         // direct_8x8_inference_flag
    if (!r.read_bits(1)) return Resolution{width, height};  // frame_cropping_flag
    const uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    // Crop units: SubWidthC, and SubHeightC once per field of a frame.
    const auto [sub_width, sub_height] = chroma_subsampling(chroma_format_idc, separate_colour_plane);
    return cropped(width, height, sub_width, sub_height * (2 - frame_mbs_only), left, right, top, bottom);
  } catch (const SpsBitReader::Error&) {
    return std::nullopt;
  }
}

std::optional<Resolution> _parse_hevc_sps_resolution(std::span<const uint8_t> sps_nal) {
  try {
    SpsBitReader r(sps_nal, 2);
    r.skip_bits(4);  // sps_video_parameter_set_id
    const unsigned max_sub_layers_minus1 = unsigned(r.read_bits(3));
    r.skip_bits(1);  // sps_temporal_id_nesting_flag
    // profile_tier_level(1, sps_max_sub_layers_minus1)
    r.skip_bits(2 + 1 + 5);  // general_profile_space, general_tier_flag, general_profile_idc
    r.skip_bits(32);         // general_profile_compatibility_flag[32]
    r.skip_bits(48);         // source and constraint flags, 43 reserved bits and 1 more
    r.skip_bits(8);          // general_level_idc
    bool profile_present[8] = {}, level_present[8] = {};
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
      profile_present[i] = r.read_bits(1);
      level_present[i] = r.read_bits(1);
    }
    if (max_sub_layers_minus1 > 0) r.skip_bits(2 * (8 - max_sub_layers_minus1));  // reserved_zero_2bits
    for (unsigned i = 0; i < max_sub_layers_minus1; ++i) {
      if (profile_present[i]) r.skip_bits(88);
      if (level_present[i]) r.skip_bits(8);
    }
    r.ue();  // sps_seq_parameter_set_id
    const uint64_t chroma_format_idc = r.ue();
    const uint64_t separate_colour_plane = chroma_format_idc == 3 ? r.read_bits(1) : 0;
    const int64_t width = int64_t(r.ue());                  // pic_width_in_luma_samples
    const int64_t height = int64_t(r.ue());                 // pic_height_in_luma_samples
    if (!r.read_bits(1)) return Resolution{width, height};  // conformance_window_flag
    const uint64_t left = r.ue(), right = r.ue(), top = r.ue(), bottom = r.ue();
    const auto [sub_width, sub_height] = chroma_subsampling(chroma_format_idc, separate_colour_plane);
    return cropped(width, height, sub_width, sub_height, left, right, top, bottom);
  } catch (const SpsBitReader::Error&) {
    return std::nullopt;
  }
}

std::optional<Resolution> _video_seq_resolution(std::span<const uint8_t> data) {
  if (data.size() < 2) return std::nullopt;
  const auto slice = [&](size_t from, size_t n) -> Span {
    if (from >= data.size()) return {};
    return data.subspan(from, std::min(n, data.size() - from));
  };
  Span fourcc;
  Span record;
  static constexpr uint8_t kAvc1[4] = {'a', 'v', 'c', '1'}, kHvc1[4] = {'h', 'v', 'c', '1'},
                           kAv01[4] = {'a', 'v', '0', '1'};
  if (!(data[0] & 0x80)) {
    const uint8_t codec_id = data[0] & 0x0F;
    fourcc = codec_id == 12 ? Span(kHvc1) : codec_id == 13 ? Span(kAv01) : Span(kAvc1);
    record = slice(5, data.size());
  } else if ((data[0] & 0x0F) == 6) {
    fourcc = slice(2, 4);
    record = slice(7, data.size());
  } else {
    fourcc = slice(1, 4);
    record = slice(5, data.size());
  }
  const auto is = [&](const uint8_t(&code)[4]) { return std::equal(fourcc.begin(), fourcc.end(), code, code + 4); };

  if (is(kAvc1)) {
    if (record.size() <= 8 || record[0] != 1) return std::nullopt;
    const size_t length = be::u16(&record[6]);
    const Span sps = record.subspan(8, std::min(length, record.size() - 8));
    if (sps.empty() || !is_h264_sps_header(sps[0])) return std::nullopt;
    return _parse_h264_sps_resolution(sps);
  }
  if (is(kHvc1)) {
    if (record.size() <= 22 || record[0] != 1) return std::nullopt;
    const unsigned arrays = record[22];
    size_t off = 23;
    for (unsigned a = 0; a < arrays; ++a) {
      if (off + 3 > record.size()) return std::nullopt;
      const unsigned type = record[off] & 0x3F;
      const unsigned count = be::u16(&record[off + 1]);
      off += 3;
      for (unsigned k = 0; k < count; ++k) {
        if (off + 2 > record.size()) break;
        const size_t length = be::u16(&record[off]);
        off += 2;
        const Span nal = off < record.size() ? record.subspan(off, std::min(length, record.size() - off)) : Span{};
        off += length;
        if (type == 33 && nal.size() >= 4 && nal[0] == 0x42) return _parse_hevc_sps_resolution(nal);
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace qh::media
