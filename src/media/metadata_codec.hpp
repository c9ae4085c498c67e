#pragma once
// A stream's metadata message: the AMF0 data message "@setDataFrame",
// "onMetaData" and an ECMA array of properties, as a publisher sends it and as
// each destination receives it (unchanged, with numbers patched in place, or
// rebuilt).
//
// Byte work on what a publisher sent: every read is bounds-checked, every loop
// is bounded by its input, and the operations that must not fail catch their
// own errors. They keep no state; the few log lines go to the logger "server".
#include "aio/bytes.hpp"

#include <nlohmann/json.hpp>

#include <span>
#include <string>

namespace qh {

// One value of onMetaData (null, boolean, number, text, map, list), and the
// insertion-ordered map of them by property name.
using MetadataValue = nlohmann::ordered_json;
using MetadataFields = nlohmann::ordered_json;

}  // namespace qh

namespace qh::media {

using Json = nlohmann::ordered_json;

// ---- the encoder -------------------------------------------------------------

// The program's one AMF0 writer of metadata values: null, boolean, number
// (integers become the nearest double), text (at most 65,535 bytes), nested map
// as an object, list as a strict array. Throws rtmp::amf0::Error for what it
// cannot encode.
Bytes _encode_amf0_value(const MetadataValue& value);
// A whole message: the fixed head, the map's size as the count, each entry
// that can be encoded (one that cannot is left out with a warning), the end
// marker. Never fails: a map it cannot encode gives the empty message.
Bytes _encode_amf0_metadata(const MetadataFields& metadata_dict);

// ---- fields and number patching ------------------------------------------------

// The top-level Number, Boolean and String properties, in message order (a
// repeated name keeps its first place and takes its last value). Never fails.
MetadataFields _parse_metadata_fields(const SharedBytes& meta);
// values: property name -> number (null leaves it alone). Overwrites the doubles
// of the top-level Numbers so named; returns bytes of the same length.
Bytes _set_metadata_numbers(std::span<const uint8_t> meta, const Json& values);
// The codec name of a "videocodecid" value: a number (or boolean) by the
// codec table, "avc1" when it has none; a non-empty text unchanged; else
// "avc1". Throws std::domain_error for a number that is not finite.
std::string _codec_name(const Json& value);

// ---- merged Twitch dual-format metadata -------------------------------------------

// One stream of a merged Twitch group: its track index (0 horizontal, 1
// vertical) and its last metadata message (null when it sent none).
struct MergedTrack {
  int index = 0;
  SharedBytes metadata;
};
// The one message of a merged group, its streams in the group's order: the
// horizontal stream's own message with a "trackinfo" list appended, or, when
// that cannot be read, a message of ten fields with fixed defaults. Fails only
// when a field of the fallback cannot be converted to a number.
Bytes _twitch_dual_metadata(std::span<const MergedTrack> streams);

// ---- audio-track rewrite ---------------------------------------------------------

// The message re-encoded with the four audio properties it lacks added with
// their defaults; the input itself (with a warning) when it cannot be read.
// Never fails.
SharedBytes _modify_audio_track_metadata(const SharedBytes& original_metadata);

}  // namespace qh::media
