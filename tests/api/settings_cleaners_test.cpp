// The cleaners that every stored or posted delay-preset list and overlay block
// passes.
#include "controller/server.hpp"

#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <limits>
#include <memory>
#include <vector>

namespace qh {
namespace {

// Hands made-up JSON directly to StreamController's cleaning functions and compares what comes
// out; no server runs. The preset cleaner depends on the configured buffer, so its tests build a
// controller through the fixture, while the opacity and overlay functions are static and need
// none. The overlay loader returns the active style's name together with the named style blocks,
// and the opacities expected of it follow the rules of the opacity table.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class DelayPresetsTest : public ::testing::Test {
 protected:
  std::unique_ptr<StreamController> make(double buffer_seconds = 300.0) {
    ControllerConfig config;
    config.buffer_seconds = buffer_seconds;
    return std::make_unique<StreamController>(ctx.get_executor(), config);
  }
  // tmp must be declared before env, whose initializer reads tmp.path(). A controller from make()
  // is built on ctx's executor, so a test keeps it in a local variable that dies before the
  // fixture.
  support::TempDir tmp;
  support::ScopedEnv env{{{"APPDATA", tmp.path()}, {"XDG_DATA_HOME", tmp.path() + "/data"}}};
  boost::asio::io_context ctx;
};

TEST_F(DelayPresetsTest, Table) {
  auto c = make();
  struct Case {
    Json raw;
    std::vector<int> expected;
  };
  // First row: 20 is dropped as a base step, "60" and true as no numbers, 400 as above the
  // 300-second buffer; 45.5 rounds to the even 46, 120 exceeds the limit of three, and the rest
  // comes out sorted. Second row: 1.5 and 2.5 both round to 2, kept once, and 0.5 becomes 0 and
  // goes.
  const std::vector<Case> cases = {
      {{20, 45.5, "60", true, 45, 400, 90, 120}, {45, 46, 90}},
      {{0.5, 1.5, 2.5, 300, 301}, {2, 300}},
      {{90, 90, 45}, {45, 90}},
      {{44.5, 0, 20, 25, 30, -5, nullptr, Json::array({10}), Json::object()}, {44}},
      {{kNaN, kInf, -kInf, 1e300, 18446744073709551615ull, 7}, {7}},
      {{299.5, 300.4, 300.5}, {300}},  // 299.5 rounds to 300 (even), 300.5 to 300
      {Json::array(), {}},
      {45, {}},
      {"45", {}},
      {nullptr, {}},
      {Json::object({{"custom", {45}}}), {}},
  };
  for (const auto& k : cases) EXPECT_EQ(c->_clean_delay_presets(k.raw), k.expected) << k.raw.dump();
}

TEST_F(DelayPresetsTest, TheCapacityIsTheWholePartOfTheBuffer) {
  // 60.9 gives a limit of 60, not 61: 59.6, 60 and 60.4 all round to 60 and merge, while 61 is
  // refused.
  auto c = make(60.9);
  EXPECT_EQ(c->_clean_delay_presets({59.6, 60, 61, 60.4}), (std::vector<int>{60}));
}

TEST(OverlayOpacity, Table) {
  struct Case {
    Json value;
    double expected;
  };
  // Up to 1 a value is a fraction and is multiplied by 100; above 1 it is a percentage, clamped to
  // 100. So 1 gives 100, yet 1.5 stays 1.5. Infinities are clamped too, but NaN and unreadable
  // text fall back to 75.
  const std::vector<Case> cases = {
      {0.75, 75.0},
      {1, 100.0},
      {1.5, 1.5},
      {150, 100.0},
      {-5, 0.0},
      {0, 0.0},
      {40, 40.0},
      {"0.75", 75.0},
      {" 0.75\n", 75.0},
      {"+40", 40.0},
      {"4e1", 40.0},
      {true, 100.0},
      {false, 0.0},
      {nullptr, 75.0},
      {Json::object(), 75.0},
      {Json::array({1}), 75.0},
      {"x", 75.0},
      {"", 75.0},
      {"0x10", 75.0},
      {"1,5", 75.0},
      {kNaN, 75.0},
      {"nan", 75.0},
      {"inf", 100.0},
      {-kInf, 0.0},
  };
  for (const auto& k : cases) {
    const double got = StreamController::_normalize_bg_opacity(k.value);
    EXPECT_EQ(got, k.expected) << k.value.dump();
  }
  EXPECT_EQ(StreamController::_normalize_bg_opacity("no", 50), 50.0);
}

TEST(OverlayLoad, FreshFlatAndCurrentForms) {
  // bg_opacity is set to a real 75.0 because the checks compare dump() text, where 75 and 75.0
  // differ although == on Json holds them equal.
  const Json chip_defaults = [] {
    Json d = StreamController::OVERLAY_CHIP_DEFAULTS();
    d["bg_opacity"] = 75.0;
    return d;
  }();

  // Nothing stored: "chip" with the 15 defaults, bg_opacity held as a real number.
  for (const Json& saved : {Json::object(), Json(nullptr), Json::array(), Json("chip")}) {
    auto [active, blocks] = StreamController::_load_overlay_config(saved);
    EXPECT_EQ(active, "chip");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks.at("chip").dump(), chip_defaults.dump()) << saved;
    EXPECT_EQ(blocks.at("chip").size(), 15u);
  }

  // The older flat form: its style fields make the "chip" block.
  {
    auto [active, blocks] = StreamController::_load_overlay_config(
        {{"position", "bottom-left"}, {"bg_opacity", 0.5}, {"thickness", 3}, {"stray", 1}, {"variant", "terminal"}});
    EXPECT_EQ(active, "terminal") << "the stored variant holds in the flat form too";
    ASSERT_EQ(blocks.size(), 1u);
    Json expected = chip_defaults;
    expected["position"] = "bottom-left";
    expected["bg_opacity"] = 50.0;
    expected["thickness"] = 3;
    EXPECT_EQ(blocks.at("chip").dump(), expected.dump());
  }

  // A `variants` that is no object: the flat form.
  {
    auto [active, blocks] = StreamController::_load_overlay_config({{"variants", "x"}, {"size", "large"}});
    EXPECT_EQ(active, "chip");
    EXPECT_EQ(blocks.at("chip")["size"], "large");
  }

  // The current form.
  {
    auto [active, blocks] = StreamController::_load_overlay_config(
        {{"variant", "neon"},
         {"variants",
          {{"terminal", {{"size", "small"}, {"bogus", 1}, {"bg_opacity", "0.2"}}},
           {"fifth", {{"size", "x"}}},
           {"minimal", "not an object"},
           {"chip", {{"label_live", "LIVE"}, {"opacity", nullptr}}}}}});
    EXPECT_EQ(active, "chip") << "a stored variant outside the four";
    std::vector<std::string> names;
    for (const auto& [name, block] : blocks) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"terminal", "chip"}));
    // Unlike "chip", this block is not filled up from defaults: it keeps its known fields alone,
    // with "0.2" turned into 20.0.
    EXPECT_EQ(blocks.at("terminal").dump(), R"({"size":"small","bg_opacity":20.0})");
    Json chip = chip_defaults;
    chip["label_live"] = "LIVE";
    chip["opacity"] = nullptr;
    EXPECT_EQ(blocks.at("chip").dump(), chip.dump());
  }

  // The active style need not have a block.
  {
    auto [active, blocks] =
        StreamController::_load_overlay_config({{"variant", "counter"}, {"variants", Json::object()}});
    EXPECT_EQ(active, "counter");
    EXPECT_FALSE(blocks.contains("counter"));
    EXPECT_TRUE(blocks.contains("chip"));
  }
}

}  // namespace
}  // namespace qh
