// The outbound packet dump: off unless QH_DUMP_PACKETS is set, at most 12
// records per label, one hexadecimal line each, in a file that only this user
// can reach and that is never opened through a link.
#include "routing_fixture.hpp"

#include "support/controller_probe.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace qh {
namespace {

namespace fs = std::filesystem;

class PacketDumpTest : public testing_support::RoutingFixture {
 protected:
  // The private folder that the dump goes to under this TMPDIR.
  std::string folder() const { return tmp_.path() + "/quillhaven-" + std::to_string(::geteuid()); }
  std::string dump_file() const { return folder() + "/qh_relay_dump.txt"; }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(support::read_file(dump_file()).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void dump(const std::string& label, const Bytes& data, int times = 1) {
    for (int i = 0; i < times; ++i) ctl->_dump_packet(label, data);
  }

  support::TempDir tmp_;
  support::ScopedEnv dump_env_{{{"TMPDIR", tmp_.path()}, {"XDG_RUNTIME_DIR", std::nullopt}, {"QH_DUMP_PACKETS", "1"}}};
};

TEST_F(PacketDumpTest, OffWhenTheVariableIsEmptyOrAbsent) {
  for (std::optional<std::string> value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    support::ScopedEnv off({{"QH_DUMP_PACKETS", value}});
    dump("mtx_video_t0", {0x17, 0x00, 0xAB}, 3);
  }
  EXPECT_TRUE(support::ControllerProbe::dump_counts(*ctl).empty());
  EXPECT_FALSE(fs::exists(dump_file()));
}

TEST_F(PacketDumpTest, TwelveRecordsPerLabelInLowercaseHex) {
  dump("mtx_video_t0", {0x17, 0x00, 0xAB});
  dump("mtx_video_t0", {0x27, 0x01}, 19);
  dump("mtx_video_t1", {}, 12);
  dump("hv_frame_t0_vertical", {0xFF}, 13);

  const auto got = lines();
  ASSERT_EQ(got.size(), 36u);
  EXPECT_EQ(got[0], "[mtx_video_t0] 1700ab");
  EXPECT_EQ(got[1], "[mtx_video_t0] 2701");
  EXPECT_EQ(got[11], "[mtx_video_t0] 2701");
  EXPECT_EQ(got[12], "[mtx_video_t1] ");
  EXPECT_EQ(got[35], "[hv_frame_t0_vertical] ff");
  // Calls are counted past the cap, for the life of the controller.
  EXPECT_EQ(support::ControllerProbe::dump_counts(*ctl).keys(),
            (std::vector<std::string>{"mtx_video_t0", "mtx_video_t1", "hv_frame_t0_vertical"}));
  EXPECT_EQ(support::ControllerProbe::dump_counts(*ctl).at("mtx_video_t0"), 20);
  EXPECT_EQ(support::ControllerProbe::dump_counts(*ctl).at("hv_frame_t0_vertical"), 13);

  // Appended, never truncated: a new record of a new label adds one line.
  dump("raw_metadata_1", {0x02});
  EXPECT_EQ(lines().size(), 37u);

  EXPECT_EQ(support::mode_of(folder()), 0700);
  EXPECT_EQ(support::mode_of(dump_file()), 0600);
}

TEST_F(PacketDumpTest, AFolderThatCannotBeWrittenRaisesAndLogsNothing) {
  // TMPDIR naming a file: no private folder can be made under it.
  const std::string not_a_folder = tmp_.file("plain");
  support::write_file(not_a_folder, "x");
  support::ScopedEnv env({{"TMPDIR", not_a_folder}});
  EXPECT_NO_THROW(dump("mtx_audio_t0", {0xAF, 0x01}, 3));
  EXPECT_EQ(support::ControllerProbe::dump_counts(*ctl).at("mtx_audio_t0"), 3);
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

TEST_F(PacketDumpTest, APlantedLinkOrAFolderOpenToOthersIsNotWrittenThrough) {
  // Someone made the dump file a link to another file of this user.
  const std::string victim = tmp_.file("victim");
  support::write_file(victim, "keep");
  ASSERT_EQ(::mkdir(folder().c_str(), 0700), 0);
  fs::create_symlink(victim, dump_file());
  dump("raw_video_seq_1", {0x17, 0x00});
  EXPECT_EQ(support::read_file(victim), "keep");

  // A folder under that name that others may write to is not used.
  fs::remove(dump_file());
  ASSERT_EQ(::chmod(folder().c_str(), 0777), 0);
  dump("raw_video_seq_2", {0x17, 0x00});
  EXPECT_FALSE(fs::exists(dump_file()));
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

}  // namespace
}  // namespace qh
