/*
 * Checks that a posted handler runs on the loop's own thread and that a stopped loop refuses new
 * ones, with the handler's resource freed in both cases.
 */
#include "aio/loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

using namespace qh;

namespace {

// A handler that owns a resource releases it whether it runs or not.
struct Resource {
  std::atomic<int>* released;
  ~Resource() { ++*released; }
};

TEST(LoopTest, PostRunsOnTheServerThreadAndAStoppedLoopReleasesWhatItRefuses) {
  std::atomic<int> released{0};
  std::promise<std::thread::id> ran_on;
  {
    aio::Loop loop;
    loop.start_thread("server");
    auto res = std::shared_ptr<Resource>(new Resource{&released});
    ASSERT_TRUE(loop.post([res, &ran_on] { ran_on.set_value(std::this_thread::get_id()); }));
    // With the test's own reference gone, the count can reach 2 only if the loop lets go of the
    // handler it ran.
    res.reset();
    auto id = ran_on.get_future().get();
    EXPECT_NE(id, std::this_thread::get_id());
    loop.stop();
    EXPECT_FALSE(loop.running());

    auto late = std::shared_ptr<Resource>(new Resource{&released});
    EXPECT_FALSE(loop.post([late] {}));
    late.reset();
  }
  EXPECT_EQ(released.load(), 2);
}

}  // namespace
