// How long the settings file reader and the AMF0 value decoder take on one
// large object, at three sizes. A read that cost the square of the size would
// double its time per member with each doubling of the size; a linear one
// keeps it within the drift that caches and the allocator bring to growing
// data. Beside the settings reader, nlohmann's own parser (std::map objects,
// not order-keeping) reads the same text.
//
// Prints, for each size, the best of `passes` reads in seconds and in
// microseconds per member, and the ratio to the peer.
//
//   make bench && ./build/bench/bench/readers_bench [passes]
#include "infra/settings_file.hpp"
#include "platform/temp_file.hpp"
#include "rtmp/amf0.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using namespace qh;
namespace amf0 = qh::rtmp::amf0;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Best wall time of `passes` runs of `fn`.
double best_of(int passes, const std::function<void()>& fn) {
  double best = std::numeric_limits<double>::infinity();
  for (int i = 0; i < passes; ++i) {
    const double t0 = now_s();
    fn();
    best = std::min(best, now_s() - t0);
  }
  return best;
}

// A settings document of `members` members, half texts and half numbers, built
// without the object's own (linear) lookup.
SettingsDocument settings_document(int members) {
  SettingsDocument::object_t obj;
  obj.reserve(size_t(members));
  for (int i = 0; i < members; ++i) {
    SettingsDocument value = i % 2 ? SettingsDocument(i) : SettingsDocument(fmt::format("v{}", i));
    obj.Container::emplace_back(fmt::format("k{}", i), std::move(value));
  }
  return SettingsDocument(std::move(obj));
}

// An AMF0 object (or ECMA array) of `members` number properties.
Bytes amf0_object(int members, bool ecma) {
  Bytes b{ecma ? amf0::kEcmaArray : amf0::kObject};
  if (ecma) b.insert(b.end(), {0, 0, 0, 0});
  for (int i = 0; i < members; ++i) {
    const std::string name = fmt::format("p{}", i);
    b.push_back(uint8_t(name.size() >> 8));
    b.push_back(uint8_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    amf0::write_number(b, i);
  }
  b.insert(b.end(), {0x00, 0x00, amf0::kObjectEnd});
  return b;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void line(const char* what, int members, size_t bytes, double seconds) {
  std::printf("%-28s %7d members %6.2f MB: %7.3f s  %6.3f us/member", what, members, double(bytes) / 1e6, seconds,
              seconds / members * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string base = platform::private_temp_folder();
  if (base.empty()) {
    std::fprintf(stderr, "no private temporary folder\n");
    return 1;
  }
  std::string dir = base + "/readers-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = dir + "/quillhaven_config.json";
  std::printf("best of %d reads (optimised build: each must stay under 1 s at the largest size)\n", passes);

  for (const int members : {50000, 100000, 200000}) {
    write_settings_file(path, settings_document(members));
    const std::string text = read_text(path);
    size_t got = 0;
    const double ours = best_of(passes, [&] { got = read_settings_file(path).size(); });
    const double peer = best_of(passes, [&] { (void)nlohmann::json::parse(text); });
    if (got != size_t(members)) {
      std::fprintf(stderr, "settings file: %zu members read, %d expected\n", got, members);
      return 1;
    }
    line("settings file", members, text.size(), ours);
    std::printf("   nlohmann::json::parse %7.3f s  ratio %.2f\n", peer, ours / peer);
  }

  for (const bool ecma : {false, true}) {
    for (const int members : {25000, 50000, 100000}) {
      const Bytes blob = amf0_object(members, ecma);
      size_t got = 0;
      const double ours = best_of(passes, [&] {
        size_t pos = 0;
        got = amf0::read_value(blob, pos).size();
      });
      if (got != size_t(members)) {
        std::fprintf(stderr, "AMF0: %zu members read, %d expected\n", got, members);
        return 1;
      }
      line(ecma ? "AMF0 ECMA array" : "AMF0 object", members, blob.size(), ours);
      std::printf("\n");
    }
  }

  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
