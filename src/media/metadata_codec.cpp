// Metadata messages (media/metadata_codec.hpp): the encoder, the reading and
// in-place patching of their top-level fields, the merged Twitch dual-format
// metadata and the audio-track rewrite.
//
// All of it is byte work on what a publisher sent: every read is bounds-checked,
// every loop is bounded by its input, and the operations that must not fail
// catch their own errors.
#include "media/metadata_codec.hpp"

#include "aio/log.hpp"
#include "aio/utf8.hpp"
#include "media/codec_ids.hpp"
#include "rtmp/amf0.hpp"
#include "rtmp/byte_order.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_map>

namespace qh::media {
namespace amf0 = rtmp::amf0;
namespace be = rtmp::be;
namespace {

// The controller's logger "server", taken by name: this unit stands below the
// controller.
const log::Logger& logger() {
  static const log::Logger l = log::get("server");
  return l;
}

using Span = std::span<const uint8_t>;

constexpr uint8_t kEndMarker[3] = {0x00, 0x00, 0x09};

// "@setDataFrame", "onMetaData", then the ECMA array marker.
constexpr uint8_t kHead[30] = {0x02, 0x00, 0x0D, '@',  's', 'e', 't', 'D', 'a', 't', 'a', 'F', 'r', 'a', 'm',
                               'e',  0x02, 0x00, 0x0A, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08};

void append(Bytes& out, Span more) { out.insert(out.end(), more.begin(), more.end()); }

// A property name: the byte length of its UTF-8 form (16 bits), then the bytes.
void append_name(Bytes& out, std::string_view name) {
  if (name.size() > 0xFFFF) throw amf0::Error("AMF0 property name longer than 65535 bytes");
  be::put_u16(out, uint32_t(name.size()));
  out.insert(out.end(), name.begin(), name.end());
}

Span bytes_of(const SharedBytes& b) { return b ? Span(*b) : Span(); }

// Insertion-ordered fields read from a message: a name seen again keeps its
// first place and takes the new value. The index keeps this linear in the
// number of properties (a JSON object alone searches its names one by one).
class FieldMap {
 public:
  void set(std::string name, Json value) {
    auto& items = static_cast<Json::object_t::Container&>(obj_.get_ref<Json::object_t&>());
    auto it = index_.find(name);
    if (it != index_.end()) {
      items[it->second].second = std::move(value);
      return;
    }
    index_.emplace(name, items.size());
    items.emplace_back(std::move(name), std::move(value));
  }
  bool contains(const std::string& name) const { return index_.count(name) != 0; }
  size_t size() const { return index_.size(); }
  Json take() { return std::move(obj_); }

 private:
  Json obj_ = Json::object();
  std::unordered_map<std::string, size_t> index_;
};

// A field as a Number of the merged metadata: a Number unchanged, a Boolean as
// 1 or 0, a String read as a decimal number.
double as_number(const Json& v, std::string_view name) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string& text = v.get_ref<const std::string&>();
    std::string_view t = text;
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    if (t.size() > 1 && t.front() == '+' && t[1] != '-') t.remove_prefix(1);
    double out = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size() && std::isfinite(out)) return out;
    throw std::invalid_argument(fmt::format("field {} is not a number: '{}'", name, text));
  }
  throw std::invalid_argument(fmt::format("field {} is not a number", name));
}

double number_or(const Json& fields, const char* name, double fallback) {
  const auto it = fields.find(name);
  return it == fields.end() ? fallback : as_number(*it, name);
}

Json field_or_null(const Json& fields, const char* name) {
  const auto it = fields.find(name);
  return it == fields.end() ? Json() : *it;
}

}  // namespace

// ---- encoder -----------------------------------------------------------------

Bytes _encode_amf0_value(const MetadataValue& value) {
  // The program's one AMF0 writer: null, boolean, number (integers become the
  // nearest double), text (at most 65,535 bytes), nested map as an object, list
  // as a strict array. It throws amf0::Error for what it cannot encode.
  Bytes out;
  amf0::write_value(out, value);
  return out;
}

Bytes _encode_amf0_metadata(const MetadataFields& metadata_dict) {
  try {
    if (!metadata_dict.is_object()) throw std::invalid_argument("metadata is not a map of properties");
    Bytes out(std::begin(kHead), std::end(kHead));
    // The count is the map's size, also when an entry is left out below.
    be::put_u32(out, uint32_t(metadata_dict.size()));
    for (const auto& [name, value] : metadata_dict.items()) {
      Bytes property;
      try {
        append_name(property, name);
        append(property, _encode_amf0_value(value));
      } catch (const std::exception& e) {
        logger()->warn("Error encoding metadata key '{}': {}, skipping", name, e.what());
        continue;
      }
      append(out, property);
    }
    append(out, kEndMarker);
    logger()->debug("Successfully encoded AMF0 metadata: {} bytes, {} fields", out.size(), metadata_dict.size());
    return out;
  } catch (const std::exception& e) {
    logger()->error("Error encoding AMF0 metadata: {}", e.what());
    Bytes empty(std::begin(kHead), std::end(kHead));
    be::put_u32(empty, 0);
    append(empty, kEndMarker);
    return empty;
  }
}

// ---- fields and number patching ----------------------------------------------

MetadataFields _parse_metadata_fields(const SharedBytes& meta) {
  const Span m = bytes_of(meta);
  FieldMap fields;
  amf0::EntryReader reader(m);
  while (auto e = reader.next()) {
    switch (m[e->vpos]) {
      case amf0::kNumber:
        fields.set(std::move(e->key), be::f64(&m[e->vpos + 1]));
        break;
      case amf0::kBoolean:
        fields.set(std::move(e->key), m[e->vpos + 1] != 0);
        break;
      case amf0::kString:
        fields.set(std::move(e->key), utf8::drop_invalid(m.subspan(e->vpos + 3, e->vend - e->vpos - 3)));
        break;
      default:
        break;  // objects, arrays, null, undefined, dates, long strings
    }
  }
  return fields.take();
}

Bytes _set_metadata_numbers(std::span<const uint8_t> meta, const Json& values) {
  Bytes out(meta.begin(), meta.end());
  amf0::EntryReader reader(meta);
  while (auto e = reader.next()) {
    const auto wanted = values.find(e->key);
    if (wanted == values.end() || wanted->is_null()) continue;
    const double number = wanted->get<double>();  // throws for a value that is no number
    if (meta[e->vpos] != amf0::kNumber || e->vend - e->vpos != 9) continue;
    Bytes encoded;
    be::put_f64(encoded, number);
    std::copy(encoded.begin(), encoded.end(), out.begin() + long(e->vpos + 1));
  }
  return out;
}

std::string _codec_name(const Json& value) {
  const auto by_id = [](double id) -> std::string {
    for (const auto& [known, name] : CODEC_NAMES) {
      if (double(known) == id) return std::string(name);
    }
    return "avc1";
  };
  if (value.is_boolean()) return by_id(value.get<bool>() ? 1 : 0);
  if (value.is_number_integer() || value.is_number_unsigned()) return by_id(std::trunc(value.get<double>()));
  if (value.is_number_float()) {
    // Compared as a double: a huge value has no 64-bit integer to convert to.
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw std::domain_error(fmt::format("videocodecid {} is not a finite number", d));
    return by_id(std::trunc(d));
  }
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
  return "avc1";
}

// ---- merged Twitch dual-format metadata ---------------------------------------

namespace {

// Reads the base message of the primary form: a byte, length or count read
// past its end fails; a range of bytes is cut at the end.
struct BaseReader {
  Span b;
  size_t pos = 0;

  void need(size_t at, size_t n) const {
    if (at > b.size() || n > b.size() - at)
      throw std::out_of_range(fmt::format("metadata of {} bytes ends before offset {}", b.size(), at + n));
  }
  uint8_t byte_at(size_t at) const {
    need(at, 1);
    return b[at];
  }
  uint32_t u16_at(size_t at) const {
    need(at, 2);
    return be::u16(&b[at]);
  }
  uint32_t u32_at(size_t at) const {
    need(at, 4);
    return be::u32(&b[at]);
  }
  Span cut(size_t from, size_t n) const {
    if (from >= b.size()) return {};
    return b.subspan(from, std::min(n, b.size() - from));
  }
};

// One element of trackinfo, from the fields of the track's stream.
Json track_entry(int index, const Json& f) {
  Json t = Json::object();
  t["trackid"] = double(index);
  t["width"] = number_or(f, "width", 1920);
  t["height"] = number_or(f, "height", 1080);
  t["framerate"] = number_or(f, "framerate", 60.0);
  t["bitrate"] = number_or(f, "videodatarate", 6000.0);
  t["codec"] = _codec_name(field_or_null(f, "videocodecid"));
  return t;
}

}  // namespace

Bytes _twitch_dual_metadata(std::span<const MergedTrack> streams) {
  // The track list, ordered by track index (a stable sort). When `base` is
  // given, it receives the fields of the stream at index 0.
  const auto track_list = [&](Json* base) {
    std::vector<MergedTrack> sorted(streams.begin(), streams.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
    Json tracks = Json::array();
    bool have_base = false;
    for (const auto& [index, metadata] : sorted) {
      Json fields = _parse_metadata_fields(metadata);
      tracks.push_back(track_entry(index, fields));
      if (base && index == 0 && !have_base) {
        *base = std::move(fields);
        have_base = true;
      }
    }
    return tracks;
  };

  // The base message: that of the first stream at index 0 (the horizontal one).
  SharedBytes base;
  for (const auto& [index, metadata] : streams) {
    if (index == 0) {
      base = metadata;
      break;
    }
  }

  if (base && base->size() > 30 && (*base)[0] == amf0::kString) {
    try {
      BaseReader r{*base};
      for (int i = 0; i < 2; ++i) {
        if (r.byte_at(r.pos) != amf0::kString) throw std::runtime_error("pas de @setDataFrame");
        r.pos += 3 + r.u16_at(r.pos + 1);
      }
      if (r.byte_at(r.pos) != amf0::kEcmaArray) throw std::runtime_error("pas d'ECMA array");
      const size_t head_end = r.pos + 1;
      const uint32_t count = r.u32_at(r.pos + 1);
      if (count == std::numeric_limits<uint32_t>::max())
        throw std::out_of_range("ECMA array count 4294967295 leaves no room for trackinfo");
      r.pos += 5;

      // The properties, kept byte for byte (names rewritten from their decoded
      // text); only Numbers, Booleans and Strings can be kept.
      Bytes props;
      const size_t len = base->size();
      while (r.pos < len - 1) {
        if (r.pos + 3 <= len && std::equal(std::begin(kEndMarker), std::end(kEndMarker), base->begin() + long(r.pos)))
          break;
        const size_t n = r.u16_at(r.pos);
        const std::string name = utf8::drop_invalid(r.cut(r.pos + 2, n));
        r.pos += 2 + n;
        const uint8_t marker = r.byte_at(r.pos);
        size_t size = 0;
        if (marker == amf0::kNumber) {
          size = 9;
        } else if (marker == amf0::kBoolean) {
          size = 2;
        } else if (marker == amf0::kString) {
          size = 3 + r.u16_at(r.pos + 1);
        } else {
          throw std::runtime_error(fmt::format("champ {} de type {}", name, marker));
        }
        append_name(props, name);
        if (name == "videocodecid") {
          amf0::write_string(props, "avc1");
        } else {
          append(props, r.cut(r.pos, size));
        }
        r.pos += size;
      }

      const Json tracks = track_list(nullptr);
      Bytes out(base->begin(), base->begin() + long(head_end));
      be::put_u32(out, count + 1);
      append(out, props);
      append_name(out, "trackinfo");
      append(out, _encode_amf0_value(tracks));
      append(out, kEndMarker);
      return out;
    } catch (const std::exception& e) {
      logger()->error("Metadata injection failed, fallback: {}", e.what());
    }
  }

  // The fallback form: ten fields from the horizontal stream's fields and
  // fixed defaults. A field that cannot be converted fails it (the caller logs).
  Json base_fields = Json::object();
  Json tracks = track_list(&base_fields);
  bool stereo = true;
  if (const auto it = base_fields.find("stereo"); it != base_fields.end()) {
    if (it->is_boolean()) stereo = it->get<bool>();
    if (it->is_number()) stereo = it->get<double>() != 0;
    if (it->is_string()) stereo = !it->get_ref<const std::string&>().empty();
  }
  Json fields = Json::object();
  fields["width"] = number_or(base_fields, "width", 1920);
  fields["height"] = number_or(base_fields, "height", 1080);
  fields["framerate"] = number_or(base_fields, "framerate", 60.0);
  fields["videodatarate"] = number_or(base_fields, "videodatarate", 6000.0);
  fields["videocodecid"] = _codec_name(field_or_null(base_fields, "videocodecid"));
  fields["audiodatarate"] = number_or(base_fields, "audiodatarate", 128.0);
  fields["audiosamplerate"] = number_or(base_fields, "audiosamplerate", 48000.0);
  fields["audiosamplesize"] = number_or(base_fields, "audiosamplesize", 16.0);
  fields["stereo"] = stereo;
  fields["trackinfo"] = std::move(tracks);
  return _encode_amf0_metadata(fields);
}

// ---- audio-track rewrite -----------------------------------------------------

SharedBytes _modify_audio_track_metadata(const SharedBytes& original_metadata) {
  const Span in = bytes_of(original_metadata);
  const size_t size = in.size();
  if (size < 10) {
    logger()->warn("Invalid metadata for audio track modification: {} bytes, returning original", size);
    return original_metadata;
  }
  try {
    size_t off = 0;
    // The two leading strings; what they say is not compared.
    for (const auto& [bad_length, missing] : {std::pair{"Invalid @setDataFrame string length, returning original",
                                                        "Missing @setDataFrame marker, returning original"},
                                              std::pair{"Invalid onMetaData string length, returning original",
                                                        "Missing onMetaData marker, returning original"}}) {
      if (off >= size || in[off] != amf0::kString) {
        logger()->warn(missing);
        return original_metadata;
      }
      if (off + 3 > size || off + 3 + be::u16(&in[off + 1]) > size) {
        logger()->warn(bad_length);
        return original_metadata;
      }
      off += 3 + be::u16(&in[off + 1]);
    }
    if (off >= size || in[off] != amf0::kEcmaArray) {
      logger()->warn("Expected ECMA array marker, returning original");
      return original_metadata;
    }
    off += 1;
    if (off + 4 > size) {
      logger()->warn("Invalid ECMA array length, returning original");
      return original_metadata;
    }
    off += 4;  // the count is never used as a bound

    // The walk over the top-level properties, iterative and bounded by the
    // input. Numbers, Booleans, Strings and Nulls keep their values; an object
    // or a strict array becomes a placeholder text; other types are dropped.
    // Any value that is not one of the four scalars is measured with the shared
    // AMF0 value skipper, so that a nested object, an Undefined or a long or
    // mixed array never shifts the walk; only a value that the skipper cannot
    // measure (damaged, or of a type AMF0 metadata does not use) is passed over
    // by the cruder rules below.
    FieldMap fields;
    while (off < size) {
      if (off + 2 < size && in[off] == 0x00 && in[off + 1] == 0x00 && in[off + 2] == 0x09) break;
      if (off + 2 > size) break;
      const size_t n = be::u16(&in[off]);
      off += 2;
      if (off + n > size) break;
      std::string name = utf8::drop_invalid(in.subspan(off, n));
      off += n;
      if (off >= size) break;
      const size_t marker_pos = off;
      const uint8_t marker = in[off++];
      Json value;
      if (marker == amf0::kNumber) {
        if (off + 8 > size) break;
        value = be::f64(&in[off]);
        off += 8;
      } else if (marker == amf0::kBoolean) {
        if (off >= size) break;
        value = in[off] != 0;
        off += 1;
      } else if (marker == amf0::kString) {
        if (off + 2 > size) break;
        const size_t s = be::u16(&in[off]);
        off += 2;
        if (off + s > size) break;
        value = utf8::drop_invalid(in.subspan(off, s));
        off += s;
      } else if (marker == amf0::kNull) {
        value = nullptr;
      } else if (const int64_t end = amf0::skip_value(in, marker_pos); end >= 0) {
        off = size_t(end);
        if (marker == amf0::kObject) {
          value = "[object]";
        } else if (marker == amf0::kStrictArray) {
          value = "[array]";
        } else {
          continue;  // Undefined, ECMA array, Date, Long string: not carried over
        }
      } else if (marker == amf0::kObject) {
        // Up to the first end marker, or two bytes short of the end.
        while (off + 2 < size) {
          if (in[off] == 0x00 && in[off + 1] == 0x00 && in[off + 2] == 0x09) {
            off += 3;
            break;
          }
          ++off;
        }
        value = "[object]";
      } else if (marker == amf0::kStrictArray) {
        // At most 100 String or Number elements are passed over.
        if (off + 4 <= size) {
          const uint32_t count = be::u32(&in[off]);
          off += 4;
          bool cut_off = false;
          for (uint32_t i = 0; i < std::min<uint32_t>(count, 100); ++i) {
            if (off >= size) break;
            if (in[off] == amf0::kString) {
              if (off + 3 > size) {
                cut_off = true;
                break;
              }
              off += 3 + be::u16(&in[off + 1]);
            } else if (in[off] == amf0::kNumber) {
              off += 9;
            } else {
              break;
            }
          }
          if (cut_off) {
            off += 1;  // a string element's length cut off: the property is dropped
            continue;
          }
        }
        value = "[array]";
      } else {
        off += 1;  // a marker the skipper does not know: the byte after it is passed over
        continue;
      }
      fields.set(std::move(name), std::move(value));
    }

    for (const auto& [name, fallback] : {std::pair<const char*, Json>{"audiodatarate", 128.0},
                                         {"audiosamplerate", 44100.0},
                                         {"audiosamplesize", 16.0},
                                         {"stereo", true}}) {
      if (!fields.contains(name)) fields.set(name, fallback);
    }
    logger()->debug("Modified metadata for Twitch VOD: {} fields", fields.size());
    return std::make_shared<const Bytes>(_encode_amf0_metadata(fields.take()));
  } catch (const std::exception& e) {
    logger()->warn("Failed to process metadata: {}, returning original", e.what());
    return original_metadata;
  }
}

}  // namespace qh::media
