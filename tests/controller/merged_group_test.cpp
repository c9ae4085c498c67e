// Finding a feed's or a relay's merged Twitch group: first in insertion order,
// relays compared by identity, never by address or key.
#include "routing_fixture.hpp"
#include "support/controller_probe.hpp"

namespace qh {
namespace {

class MergedGroupTest : public testing_support::RoutingFixture {
 protected:
  std::shared_ptr<MergedTwitchGroup> add_group(const std::string& name, RelayPtr relay,
                                               OrderedMap<StreamId, int> streams) {
    auto group = std::make_shared<MergedTwitchGroup>();
    group->url = relay->server_url();
    group->key = relay->broadcast_key();
    group->relay = std::move(relay);
    group->streams = std::move(streams);
    support::ControllerProbe::merged_twitch(*ctl).insert_or_assign(StreamController::_relay_identity(group->url, name),
                                                                   group);
    return group;
  }
};

TEST_F(MergedGroupTest, LookupsByFeedAndByRelay) {
  const std::string url = "rtmp://live.twitch.tv/app";
  auto shared_a = relay(url, "key_a");
  auto shared_b = relay(url, "key_a");  // same address and key, another object
  auto other = relay("rtmp://other.example/app");
  auto a = add_group("a", shared_a, {{"stream_1", 0}, {"stream_2", 1}});
  auto b = add_group("b", shared_b, {{"stream_2", 0}, {"stream_3", 1}});

  // A feed in no group.
  EXPECT_EQ(ctl->_merged_group("stream_9"), nullptr);
  EXPECT_EQ(ctl->_merged_group("stream_9", shared_a), nullptr);
  EXPECT_EQ(ctl->_merged_group_for_relay(other), nullptr);
  EXPECT_EQ(ctl->_merged_group_for_relay(nullptr), nullptr);

  EXPECT_EQ(ctl->_merged_group("stream_1"), a);
  // The first group that holds the feed, unless the relay says which.
  EXPECT_EQ(ctl->_merged_group("stream_2"), a);
  EXPECT_EQ(ctl->_merged_group("stream_2", shared_b), b);
  // The feed is in the group, but that is not its relay.
  EXPECT_EQ(ctl->_merged_group("stream_1", shared_b), nullptr);
  EXPECT_EQ(ctl->_merged_group("stream_1", other), nullptr);

  EXPECT_EQ(ctl->_merged_group_for_relay(shared_a), a);
  EXPECT_EQ(ctl->_merged_group_for_relay(shared_b), b);

  // A group whose feeds all left still answers for its relay.
  b->streams.clear();
  EXPECT_EQ(ctl->_merged_group("stream_3"), nullptr);
  EXPECT_EQ(ctl->_merged_group_for_relay(shared_b), b);
}

}  // namespace
}  // namespace qh
