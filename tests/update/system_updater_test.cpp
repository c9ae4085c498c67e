// Where the program is installed, how it can update itself, and whether a
// stream comes in on a port: real files owned and chowned as root, /proc
// fixture tables and live loopback sockets.
#include "update/system_updater.hpp"

#include "platform/tcp_listeners.hpp"
#include "support/files.hpp"
#include "support/install_tree.hpp"
#include "support/net.hpp"
#include "update/updater_task.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

namespace qh::update {
namespace {

namespace fs = std::filesystem;

using support::InstallTree;
using support::running_as_root;
constexpr uid_t kNobody = support::kNobodyUid;

TEST(InstallLocation, AllUsersNeedsAFixedRootAndARootOnlyChain) {
  if (!running_as_root()) GTEST_SKIP() << "the tree must be chowned to root";
  struct Case {
    const char* name;
    // Alters the fresh tree before the check. The path is a function as well because each tree has
    // its own root, which is not known when the table is written.
    std::function<void(const InstallTree&)> change;
    std::function<std::string(const InstallTree&)> exe;
    bool all_users;
  };
  // Turns a path inside the tree into a function that gives the full path once the tree exists. It
  // keeps the pointer, which is fine for the string literals used here.
  auto path = [](const char* rel) { return [rel](const InstallTree& t) { return t.at(rel); }; };
  auto nothing = [](const InstallTree&) {};
  // Each folder from the root down to the executable must belong to root and be writable by nobody
  // else: 0775 adds the group's write bit and 0757 that of others, and either one is enough for a
  // no. The name is compared by whole folders, so /optx does not count as /opt.
  const std::vector<Case> cases = {
      {"root-owned /opt tree", nothing, path("opt/quillhaven/quillhaven"), true},
      {"root-owned /usr tree", nothing, path("usr/bin/quillhaven"), true},
      {"a folder group-writable", [](const InstallTree& t) { ::chmod(t.at("opt/quillhaven").c_str(), 0775); },
       path("opt/quillhaven/quillhaven"), false},
      {"the root folder writable by others", [](const InstallTree& t) { ::chmod(t.at("opt").c_str(), 0757); },
       path("opt/quillhaven/quillhaven"), false},
      {"the executable group-writable",
       [](const InstallTree& t) { ::chmod(t.at("opt/quillhaven/quillhaven").c_str(), 0775); },
       path("opt/quillhaven/quillhaven"), false},
      {"a folder owned by nobody", [](const InstallTree& t) { ::chown(t.at("opt/quillhaven").c_str(), kNobody, 0); },
       path("opt/quillhaven/quillhaven"), false},
      {"the folder standing for / owned by nobody", [](const InstallTree& t) { ::chown(t.root().c_str(), kNobody, 0); },
       path("opt/quillhaven/quillhaven"), false},
      {"/optx is not under /opt", nothing, path("optx/q/quillhaven"), false},
      {"a user's folder", nothing, path("home/user"), false},
      {"dot-dot out of /opt", nothing, path("opt/../optx/q/quillhaven"), false},
      {"dot-dot staying in /opt", nothing, path("optx/../opt/quillhaven/./quillhaven"), true},
      {"a symlink in the user's folder into /opt",
       [](const InstallTree& t) {
         // The place where the link ends decides, not where it lies, so this one is accepted and
         // the link leading out of /opt in the next case is not.
         fs::create_symlink(t.at("opt/quillhaven/quillhaven"), t.at("home/user/quillhaven"));
       },
       path("home/user/quillhaven"), true},
      {"a symlink in /opt out to the user's folder",
       [](const InstallTree& t) {
         support::write_file(t.at("home/user/real"), "x");
         fs::create_symlink(t.at("home/user/real"), t.at("opt/quillhaven/link"));
       },
       path("opt/quillhaven/link"), false},
      {"a path that does not exist", nothing, path("opt/quillhaven/missing"), false},
      {"a symlink loop",
       [](const InstallTree& t) {
         // Two links that point at each other have no real path; the answer is no and not an
         // exception.
         fs::create_symlink(t.at("opt/quillhaven/b"), t.at("opt/quillhaven/a"));
         fs::create_symlink(t.at("opt/quillhaven/a"), t.at("opt/quillhaven/b"));
       },
       path("opt/quillhaven/a"), false},
  };
  for (const auto& c : cases) {
    // A new tree for each case, since the changes to modes, owners and links are not undone.
    InstallTree tree;
    c.change(tree);
    // The second argument stands for "/", so the fixed roots are looked for inside the temporary
    // tree.
    EXPECT_EQ(is_all_users_install(c.exe(tree), tree.root()), c.all_users) << c.name;
  }
  EXPECT_FALSE(is_all_users_install("", "/"));
}

TEST(InstallLocation, ARelativePathIsResolvedFirst) {
  if (!running_as_root()) GTEST_SKIP() << "the tree must be chowned to root";
  InstallTree tree;
  // The current folder belongs to the whole process, so it is saved here and put back before the
  // results are checked. Later tests that resolve relative paths depend on that.
  const fs::path before = fs::current_path();
  fs::current_path(tree.at("opt"));
  const bool inside = is_all_users_install("quillhaven/quillhaven", tree.root());
  fs::current_path(tree.at("home/user"));
  // Resolved from the user's folder, the name no longer leads under a fixed root.
  const bool outside = is_all_users_install("quillhaven", tree.root());
  fs::current_path(before);
  EXPECT_TRUE(inside);
  EXPECT_FALSE(outside);
}

TEST(InstallLocation, TheRealRootsAreFixed) {
  // The system's own tree is root-owned; a temporary folder is not under a root.
  EXPECT_TRUE(is_all_users_install("/usr/bin/sleep"));
  support::TempDir dir;
  support::write_file(dir.file("quillhaven"), "x");
  EXPECT_FALSE(is_all_users_install(dir.file("quillhaven")));
}

TEST(InstallLocation, ProgramPathIsTheRealPathOfThisBinary) {
  // This name is what the program was started with and may be relative, so it is made absolute
  // from the current folder and then freed of links.
  const std::string expected = fs::canonical(fs::absolute(program_invocation_name)).string();
  EXPECT_EQ(program_path(), expected);
  EXPECT_EQ(app_dir(), fs::path(expected).parent_path().string());
}

TEST(InstallMode, AllUsersFoldersAskTheProbeOnceOthersNever) {
  if (!running_as_root()) GTEST_SKIP() << "the tree must be chowned to root";
  InstallTree tree;
  struct Case {
    const char* name;
    std::string folder;
    bool probe_answer;
    InstallMode mode;
    int calls;
  };
  // For an all-users folder the probe picks between "system_task" and "uac". Any other folder,
  // including one that does not exist, is "user" without a question, so a yes from the probe
  // changes nothing there.
  const std::vector<Case> cases = {
      {"root-owned /opt tree, task present", tree.at("opt/quillhaven"), true, "system_task", 1},
      {"root-owned /opt tree, task absent", tree.at("opt/quillhaven"), false, "uac", 1},
      {"the root folder itself", tree.at("opt"), true, "system_task", 1},
      {"the root folder with a trailing slash", tree.at("opt/"), false, "uac", 1},
      {"a user's folder", tree.at("home/user"), true, "user", 0},
      {"/optx", tree.at("optx/q"), true, "user", 0},
      {"a folder that does not exist", tree.at("opt/missing"), true, "user", 0},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto probe = [&] {
      ++calls;
      return c.probe_answer;
    };
    EXPECT_EQ(install_mode_for(c.folder, probe, tree.root()), c.mode) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
  }
  auto raising = []() -> bool { throw std::runtime_error("probe failed"); };
  // An exception from the probe is passed on to the caller, not read as a no. The next line cannot
  // throw, because the probe is not called for a user's folder.
  EXPECT_THROW(install_mode_for(tree.at("opt/quillhaven"), raising, tree.root()), std::runtime_error);
  EXPECT_EQ(install_mode_for(tree.at("home/user"), raising, tree.root()), "user");
  // A probe whose tool cannot run answers false: the elevation road.
  const auto unreachable = [] { return UpdaterTask("/", platform::ToolTable("/nonexistent")).task_installed(); };
  EXPECT_EQ(install_mode_for(tree.at("opt/quillhaven"), unreachable, tree.root()), "uac");
}

// --- the stream check over fixture tables ------------------------------------

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

std::string row4(const std::string& local, const std::string& remote, const std::string& state) {
  return "   0: " + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 12345 1 0000000000000000 100 0 0 10 0\n";
}
// The IPv6 form, with ::1 on both sides and a fixed remote port, so a case picks just the local
// port and the state.
std::string row6(const std::string& local_port, const std::string& state) {
  return "   0: 00000000000000000000000001000000:" + local_port + " 00000000000000000000000001000000:C350 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 777 1 0000000000000000 100 0 0 10 0\n";
}

struct FakeTables {
  support::TempDir dir;
  // An empty optional leaves the file out, while an empty string creates a file of no bytes. The
  // cases below need both, as an IPv4 table without even its header counts as unreadable.
  FakeTables(const std::optional<std::string>& tcp, const std::optional<std::string>& tcp6) {
    fs::create_directories(dir.file("net"));
    if (tcp) support::write_file(dir.file("net/tcp"), *tcp);
    if (tcp6) support::write_file(dir.file("net/tcp6"), *tcp6);
  }
  std::string root() const { return dir.path(); }
};

TEST(StreamInProgress, FixtureTablesDecide) {
  // The base of most cases holds a listener on 1935, which is not a stream. A yes therefore comes
  // from what the case adds or breaks.
  const std::string clean = std::string(kHeader) + row4("0100007F:078F", "00000000:0000", "0A");
  const std::string clean6 = std::string(kHeader) + row6("078F", "0A");
  struct Case {
    const char* name;
    std::optional<std::string> tcp;
    std::optional<std::string> tcp6;
    bool expected;
  };
  // The two tables fail in opposite directions. If the IPv4 table is missing or has one bad line,
  // a stream is assumed, so that an update cannot cut one off. If the IPv6 table is unusable, it
  // counts as having no established row and IPv4 decides alone. The port must be on the local
  // side, so an outbound connection to a remote 1935 does not count.
  const std::vector<Case> cases = {
      {"established on 1935", clean + row4("0100007F:078F", "0100007F:C350", "01"), clean6, true},
      {"established on 1935 on any local address", clean + row4("0A000002:078F", "0A000005:D000", "01"), clean6, true},
      {"time-wait on 1935", clean + row4("0100007F:078F", "0100007F:C350", "06"), clean6, false},
      {"close-wait on 1935", clean + row4("0100007F:078F", "0100007F:C350", "08"), clean6, false},
      {"fin-wait2 on 1935", clean + row4("0100007F:078F", "0100007F:C350", "05"), clean6, false},
      {"listening only", clean, clean6, false},
      {"outbound to a remote 1935", clean + row4("0100007F:C350", "0100007F:078F", "01"), clean6, false},
      {"established on 0793, port 1939", clean + row4("0100007F:0793", "0100007F:C350", "01"), clean6, false},
      {"established over IPv6", clean, clean6 + row6("078F", "01"), true},
      {"the IPv4 table missing", std::nullopt, clean6, true},
      {"the IPv6 table missing", clean, std::nullopt, false},
      {"the IPv6 table missing, IPv4 established", clean + row4("0100007F:078F", "0100007F:C350", "01"), std::nullopt,
       true},
      {"a header-only IPv4 table", std::string(kHeader), std::string(kHeader), false},
      {"an empty IPv4 file", std::string(), clean6, true},
      {"an IPv4 line cut short", clean + "   1: 0100007F:07", clean6, true},
      {"an IPv4 line with too few fields", clean + "   1: 0100007F:078F 0100007F:C350 01\n", clean6, true},
      {"an IPv4 port that is not hex", clean + row4("0100007F:07G8", "0100007F:C350", "0A"), clean6, true},
      {"an IPv4 state that is not hex", clean + row4("0100007F:078F", "0100007F:C350", "ZZ"), clean6, true},
      {"an IPv4 address that is not hex", clean + row4("localhost:078F", "0100007F:C350", "0A"), clean6, true},
      {"an IPv6 line cut short", clean, clean6 + "   1: 0000", false},
      {"an IPv6 port that is not hex", clean, clean6 + row6("07G8", "01"), false},
      {"a bad IPv6 table with IPv4 established", clean + row4("0100007F:078F", "0100007F:C350", "01"),
       clean6 + "junk\n", true},
  };
  for (const auto& c : cases) {
    FakeTables tables(c.tcp, c.tcp6);
    EXPECT_EQ(stream_in_progress(INGEST_PORT, tables.root()), c.expected) << c.name;
  }
}

TEST(StreamInProgress, RowsCarryTheStateValueAndTheLocalPort) {
  FakeTables tables(std::string(kHeader) + row4("0100007F:078F", "0100007F:C350", "01") +
                        row4("0100007F:078F", "0100007F:C351", "05") + row4("00000000:0BB8", "00000000:0000", "0A"),
                    std::string(kHeader) + row6("FFFF", "01"));
  const std::vector<TcpRow> v4 = _tcp_rows(FAMILY_IPV4, tables.root());
  ASSERT_EQ(v4.size(), 3u);
  // The kernel's state 01 comes back as the reader's own value for established, which is 5, as the
  // IPv6 check below spells out.
  EXPECT_EQ(v4[0], TcpRow(_TCP_STATE_ESTABLISHED, 1935));
  // Linux's own 05 is FIN_WAIT2: never the established value.
  EXPECT_NE(v4[1].first, _TCP_STATE_ESTABLISHED);
  EXPECT_EQ(v4[1].second, 1935);
  EXPECT_NE(v4[2].first, _TCP_STATE_ESTABLISHED);
  // 0BB8 is 11 * 256 + 11 * 16 + 8 = 3000.
  EXPECT_EQ(v4[2].second, 3000);
  // Any family other than IPv4 reads the IPv6 table.
  EXPECT_EQ(_tcp_rows(FAMILY_IPV6, tables.root()), std::vector<TcpRow>{TcpRow(5, 65535)});
  EXPECT_EQ(_tcp_rows(23, tables.root()), std::vector<TcpRow>{TcpRow(5, 65535)});
  FakeTables missing(std::nullopt, std::nullopt);
  // The row reader throws when the IPv4 table is missing; stream_in_progress is what turns such a
  // failure into a yes.
  EXPECT_THROW(_tcp_rows(FAMILY_IPV4, missing.root()), platform::TcpTableError);
}

TEST(StreamInProgress, EstablishedOn) {
  struct Case {
    std::vector<TcpRow> rows;
    bool expected;
  };
  // State and port must match in the same row: the third case has the port in one row and the
  // established state in another, so it is a no. In the last case a first row in another state
  // does not end the search.
  const std::vector<Case> cases = {
      {{}, false},
      {{{5, 1935}}, true},
      {{{2, 1935}, {5, 1936}}, false},
      {{{11, 1935}, {5, 1935}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(established_on(c.rows, 1935), c.expected) << c.rows.size();
}

// --- live loopback sockets ---------------------------------------------------

struct Fd {
  int fd = -1;
  // Takes ownership of the descriptor. Copying is forbidden below because two owners would close
  // the same number twice.
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    // Forgetting the number makes a second close harmless. The live test closes by hand and the
    // destructor runs afterwards, when the number may already belong to another file.
    fd = -1;
  }
};

// A listener on an ephemeral loopback port of the family, one connection to
// it, and the accepted end.
struct LoopbackPair {
  // Optional because an Fd cannot be made without a descriptor, and these are created one after
  // the other in the constructor.
  std::optional<Fd> listener, client, accepted;
  int port = 0;

  explicit LoopbackPair(int family) {
    listener.emplace(::socket(family, SOCK_STREAM, 0));
    client.emplace(::socket(family, SOCK_STREAM, 0));
    // Large enough for either family and zeroed, so the port is 0 and the kernel picks a free one.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      int only6 = 1;
      ::setsockopt(listener->fd, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6);
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(::bind(listener->fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << errno;
    EXPECT_EQ(::listen(listener->fd, 4), 0);
    // Writes the address with the chosen port back into the same variable, which the connect below
    // then uses as its target.
    EXPECT_EQ(::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    // Connecting before accepting works on one thread, because the kernel completes the connection
    // for a listening socket and queues it for accept.
    EXPECT_EQ(::connect(client->fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << errno;
    accepted.emplace(::accept(listener->fd, nullptr, nullptr));
  }
};

bool time_wait_on(int port) {
  // TIME_WAIT in the row reader's numbering, not the kernel's own 06 from the table text.
  constexpr int kTimeWait = 11;
  for (int family : {FAMILY_IPV4, FAMILY_IPV6}) {
    for (const auto& [state, local] : _tcp_rows(family)) {
      if (state == kTimeWait && local == port) return true;
    }
  }
  return false;
}

TEST(StreamInProgress, LiveLoopbackConnectionsCountUntilClosed) {
  for (int family : {AF_INET, AF_INET6}) {
    const char* name = family == AF_INET ? "127.0.0.1" : "::1";
    LoopbackPair pair(family);
    ASSERT_GE(pair.accepted->fd, 0) << name;
    // Both ends are still open here, and the accepted one has the listener's port as its local
    // port, so its row is the one that counts.
    EXPECT_TRUE(stream_in_progress(pair.port)) << name;
    // The listening end's side closes first: its row stays in TIME_WAIT.
    pair.accepted->close();
    // The order matters: the end that closes first is left in TIME_WAIT. Had the client closed
    // first, that row would carry the client's port as local, and the check below would find
    // nothing on the listener's.
    pair.client->close();
    pair.listener->close();
    EXPECT_TRUE(time_wait_on(pair.port)) << name << ": the case needs a TIME_WAIT row on the port";
    // The row found just above is still in the table, so this shows that a leftover of a closed
    // stream does not hold up an update.
    EXPECT_FALSE(stream_in_progress(pair.port)) << name;
  }
}

}  // namespace
}  // namespace qh::update
