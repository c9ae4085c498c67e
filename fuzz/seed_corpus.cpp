// Writes the seed corpus of a fuzz target into a folder: the shapes the unit
// tests use (publisher chunk streams, onMetaData, command bodies and replies).
//   seed_corpus chunk_reader DIR | seed_corpus amf0 DIR | seed_corpus cert_validity DIR
#include "rtmp/amf0.hpp"
#include "rtmp/byte_order.hpp"
#include "rtmp/chunk_writer.hpp"
#include "rtmp/command.hpp"
#include "rtmp/constants.hpp"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace qh;
using namespace qh::rtmp;

namespace {

void write(const std::string& dir, const std::string& name, const Bytes& b) {
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), long(b.size()));
}
void add(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes name(const std::string& s) {
  Bytes b;
  be::put_u16(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

Bytes metadata() {
  Bytes b;
  amf0::write_string(b, "@setDataFrame");
  amf0::write_string(b, "onMetaData");
  amf0::Json meta = amf0::Json::object();
  meta["width"] = 1280;
  meta["height"] = 720;
  meta["videocodecid"] = "avc1";
  meta["stereo"] = true;
  meta["trackinfo"] = amf0::Json::array({{{"width", 1920}, {"height", 1080}}, {{"width", 1080}, {"height", 1920}}});
  amf0::write_ecma_array(b, meta);
  return b;
}

Bytes command(const std::string& cmd, double txn, const amf0::Json& obj, const std::string& arg) {
  Bytes b;
  amf0::write_string(b, cmd);
  amf0::write_number(b, txn);
  amf0::write_value(b, obj);
  if (!arg.empty()) amf0::write_string(b, arg);
  return b;
}

// Type 1, 2 and 3 headers written by hand (the server's framing only has type 0 and 3).
Bytes publisher_stream() {
  Bytes s;
  const amf0::Json app = {{"app", "live"}, {"tcUrl", "rtmp://127.0.0.1/live"}};
  add(s, frame_message(CS_CONTROL, 0, MSG_COMMAND_AMF0, 0, command("connect", 1, app, ""), 128));
  add(s, frame_message(CS_CONTROL, 0, MSG_COMMAND_AMF0, 1, command("publish", 5, nullptr, "live_123_key"), 128));
  add(s, frame_message(CS_CONTROL, 0, MSG_DATA_AMF0, 1, metadata(), 128));
  add(s, frame_message(CS_CONTROL, 0, MSG_SET_CHUNK_SIZE, 0, u32_body(4096), 128));
  Bytes video(300, 0x17);
  video[1] = 0x01;
  add(s, frame_message(CS_CONTROL, 0, MSG_VIDEO, 1, video, 4096));
  add(s, {0x46, 0, 0, 33, 0, 0, 5, 9, 0x27, 1, 2, 3, 4});  // type 1 on cs 6
  add(s, {0x86, 0, 0, 34, 0x27, 1, 2, 3, 4});              // type 2
  add(s, {0xC6, 0x27, 1, 2, 3, 4});                        // type 3: a new message
  add(s, {0x07, 0xFF, 0xFF, 0xFF, 0, 0, 2, 8, 1, 0, 0, 0, 1, 0, 0, 0, 0xAF, 1});  // extended timestamp
  add(s, {0x02, 0, 0, 0, 0, 0, 4, 2, 0, 0, 0, 0, 0, 0, 0, 6});                  // abort cs 6
  add(s, {0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 1});                  // window ack size 1
  add(s, {0x00, 0x00, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0});                       // cs 64, empty
  add(s, {0x01, 0x00, 0x01, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0});                 // cs 320, empty
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_corpus chunk_reader|amf0|cert_validity DIR\n");
    return 2;
  }
  const std::string target = argv[1], dir = argv[2];
  if (target == "chunk_reader") {
    const Bytes stream = publisher_stream();
    for (uint8_t step : {0, 1, 7, 128}) {
      Bytes b{step};
      add(b, stream);
      write(dir, "publisher-" + std::to_string(step), b);
    }
    Bytes huge{0};
    add(huge, {0x06, 0, 0, 0, 0xFF, 0xFF, 0xFF, 9, 1, 0, 0, 0});
    add(huge, Bytes(200, 0x55));
    write(dir, "huge-length", huge);
    write(dir, "type3-unseen", {0, 0xC5, 1, 2});
  } else if (target == "amf0") {
    write(dir, "metadata", metadata());
    write(dir, "connect", command("connect", 1, {{"app", "live"}, {"fpad", false}, {"capabilities", 239}}, ""));
    write(dir, "publish", command("publish", 5, nullptr, "live_123_key"));
    write(dir, "result-connect",
          amf0_result_body(1, {{"fmsVer", "FMS/3,5,7,7009"}, {"capabilities", 31}},
                                   {{"level", "status"}, {"code", "NetConnection.Connect.Success"}}));
    write(dir, "result-create", amf0_result_body(4, nullptr, 1));
    write(dir, "status", amf0_status_body({{"level", "status"}, {"code", "NetStream.Publish.Start"}}));
    Bytes odd;
    add(odd, {0x0B, 0x42, 0x76, 0, 0, 0, 0, 0, 0, 0, 0});  // date
    add(odd, {0x0C, 0, 0, 0, 3, 'a', 'b', 'c'});           // long string
    add(odd, {0x06, 0x05});                                 // undefined, null
    add(odd, {0x03});
    add(odd, name("o"));
    add(odd, {0x03});
    add(odd, name("p"));
    add(odd, {0x0A, 0, 0, 0, 1, 0x01, 1, 0, 0, 9, 0, 0, 9});
    write(dir, "kinds", odd);
  } else if (target == "cert_validity") {
    // Certificate skeletons (version 3 and version 1) around a UTCTime and a
    // GeneralizedTime notAfter.
    auto tlv = [](uint8_t tag, const Bytes& content) {
      Bytes b{tag, uint8_t(content.size())};
      add(b, content);
      return b;
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
    for (bool v3 : {true, false}) {
      for (const auto& [tag, when] : {std::pair<uint8_t, std::string>{0x17, "491231235959Z"},
                                      std::pair<uint8_t, std::string>{0x18, "20600101000000Z"}}) {
        Bytes tbs = v3 ? tlv(0xA0, tlv(0x02, {2})) : Bytes{};
        add(tbs, tlv(0x02, {0x01, 0x23}));
        add(tbs, tlv(0x30, tlv(0x06, {0x2A, 0x86, 0x48})));
        add(tbs, tlv(0x30, tlv(0x31, tlv(0x30, text("issuer")))));
        Bytes validity = tlv(0x17, text("200101000000Z"));
        add(validity, tlv(tag, text(when)));
        add(tbs, tlv(0x30, validity));
        Bytes cert = tlv(0x30, tbs);
        add(cert, tlv(0x30, tlv(0x06, {0x2A})));
        write(dir, std::string(v3 ? "v3-" : "v1-") + (tag == 0x17 ? "utc" : "generalized"), tlv(0x30, cert));
      }
    }
  } else {
    std::fprintf(stderr, "unknown target %s\n", target.c_str());
    return 2;
  }
  return 0;
}
