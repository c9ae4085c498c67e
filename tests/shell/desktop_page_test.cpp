// The built desktop program's page and the links that leave it: a link the
// user follows to another origin reaches the default browser once, through
// xdg-open; the page's own move to that origin is refused and opens nothing;
// the window stays on the program's own page.
// These runs bind the fixed ports 3000 and 1935.
#include "shell/desktop_program_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

namespace qh::shell {
namespace {

using fixture::DesktopProgram;
using fixture::wait_until;

TEST_F(DesktopProgram, ALinkToAnotherOriginGoesToTheBrowserOnceAndTheWindowStays) {
  auto child = start({});
  ASSERT_TRUE(wait_until(status_ok)) << child.err();
  ASSERT_TRUE(wait_until([&] { return state() == IsViewable; })) << child.err();
  ASSERT_TRUE(wait_until([&] { return page_loads() == 1 && page_visibility() == "visible"; })) << page_dump();
  // The page's own script tries to leave first.
  ASSERT_TRUE(wait_until([&] {
    const auto events = page_events();
    return std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == "leave"; });
  })) << page_dump();

  // The page focuses its link; the user follows it.
  support::XKeys keys(x.display());
  keys.press({"Return"});
  EXPECT_TRUE(wait_until([&] { return !opened().empty(); })) << child.err();

  // The end is the point after which nothing more can arrive.
  child.process.signal(SIGTERM);
  EXPECT_EQ(end_of(child), 0) << child.err();
  EXPECT_EQ(opened(), std::vector<std::string>{other.url() + "/x"});
  EXPECT_TRUE(other.paths().empty()) << ::testing::PrintToString(other.paths());
  EXPECT_EQ(page_loads(), 1) << page_dump();
  EXPECT_EQ(child.err().find("Could not open"), std::string::npos) << child.err();
}

}  // namespace
}  // namespace qh::shell
