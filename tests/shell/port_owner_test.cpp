// The web-port check: the probe, the listener and process tables over /proc,
// and the message that names the culprit in the settings' language.
#include "aio/stream.hpp"
#include "platform/process_list.hpp"
#include "platform/tcp_listeners.hpp"
#include "shell/desktop_app.hpp"
#include "support/files.hpp"
#include "support/net.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace qh::shell {
namespace {

namespace fs = std::filesystem;

// A /proc of the test's making.
struct FakeProc {
  support::TempDir dir;
  std::string root() const { return dir.path(); }
  // An empty row list still leaves a table with its header line, which is how a system with no
  // sockets of that family looks.
  void table(const std::string& name, const std::vector<std::string>& rows) {
    fs::create_directories(root() + "/net");
    std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    for (const auto& r : rows) text += r + "\n";
    support::write_file(root() + "/net/" + name, text);
  }
  static std::string row(const std::string& local, const std::string& state, int inode) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000     0        0 " +
           std::to_string(inode) + " 1 0000000000000000 100 0 0 10 0";
  }
  // The link's target names no real file; its text alone carries the inode that ties a table row
  // to a pid. A pid and fd pair can be used once per tree, since create_symlink throws on an
  // existing link.
  void socket(int pid, int fd, int inode) {
    const std::string d = root() + "/" + std::to_string(pid) + "/fd";
    fs::create_directories(d);
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", d + "/" + std::to_string(fd));
  }
  // An empty stat or an absent exe leaves that entry out, but the pid's folder is made either way,
  // so a half-readable process can be staged.
  void process(int pid, const std::string& stat, const std::optional<std::string>& exe) {
    const std::string d = root() + "/" + std::to_string(pid);
    fs::create_directories(d);
    if (!stat.empty()) support::write_file(d + "/stat", stat);
    if (exe) fs::create_symlink(*exe, d + "/exe");
  }
};

TEST(ListenerTable, ListeningRowsOfThePortNameTheirHolder) {
  FakeProc any, loopback, established, only6;
  any.table("tcp", {FakeProc::row("00000000:0BB8", "0A", 111)});
  // Pid 7 holds a socket of another inode, so 42 can only come from matching inode 111, not from
  // taking the first socket found.
  any.socket(7, 3, 99);
  any.socket(42, 5, 111);
  // The first row is port 3001 (0BB9), so the lookup has to pass over it to reach inode 222.
  loopback.table("tcp", {FakeProc::row("0100007F:0BB9", "0A", 5), FakeProc::row("0100007F:0BB8", "0A", 222)});
  loopback.socket(43, 4, 222);
  // Port and holder both fit here; the state alone rules the row out.
  established.table("tcp", {FakeProc::row("0100007F:0BB8", "01", 333)});
  established.socket(44, 4, 333);
  only6.table("tcp", {});
  // A listener on IPv6 alone is no holder for this lookup: the expected answer is nullopt although
  // pid 45 has the socket.
  only6.table("tcp6", {FakeProc::row("00000000000000000000000000000000:0BB8", "0A", 444)});
  only6.socket(45, 4, 444);

  EXPECT_EQ(platform::tcp_listener_pid(3000, any.root()), 42);
  EXPECT_EQ(platform::tcp_listener_pid(3000, loopback.root()), 43);
  EXPECT_EQ(platform::tcp_listener_pid(3000, established.root()), std::nullopt);
  EXPECT_EQ(platform::tcp_listener_pid(3000, only6.root()), std::nullopt);
  EXPECT_EQ(platform::tcp_listener_pid(3001, any.root()), std::nullopt);
  EXPECT_EQ(platform::tcp_listener_pid(3000, any.root() + "/missing"), std::nullopt);
}

// A listening socket of this process on 127.0.0.1 and a free port.
struct TestListener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  explicit TestListener(bool reuse = false) {
    const int one = 1;
    // The option must be set before bind, which is where the kernel consults it.
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sin_port stays 0, so bind picks a free port and getsockname has to read it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~TestListener() { ::close(fd); }
};

std::string own_name() { return fs::read_symlink("/proc/self/exe").filename().string(); }

TEST(ListenerTable, OwnListenerNamesThisProcess) {
  TestListener l;
  EXPECT_EQ(platform::tcp_listener_pid(l.port), ::getpid());
  EXPECT_FALSE(is_port_available(l.port));
  const PortOwner owner = find_port_owner(l.port);
  EXPECT_EQ(owner.pid, ::getpid());
  EXPECT_EQ(owner.name, own_name());
  // Pids that name no single process give an empty name rather than an error.
  EXPECT_EQ(platform::process_exe_name(0), "");
  EXPECT_EQ(platform::process_exe_name(-5), "");
}

TEST(ProcessTable, RowsFromStatWithTheExecutableName) {
  FakeProc proc;
  // The name mixes a lone Latin-1 byte with valid UTF-8, and the row must keep both unchanged. It
  // also shows that the executable's name wins over the "caf" in stat.
  proc.process(10, "10 (caf) S 1 10 10 0 -1", std::string("/usr/bin/caf\xe9 \xc3\xa9t\xc3\xa9"));
  // The name in stat may itself hold parentheses and spaces, so it runs from the first "(" to the
  // last ")": here "odd) name)". The state R and the parent 10 are read after that.
  proc.process(11, "11 (odd) name)) R 10 11 11 0 -1", std::nullopt);  // exe unreadable
  proc.process(12, "", std::nullopt);                                 // vanished
  auto rows = platform::process_rows(proc.root());
  // Directory order is unspecified, and the checks below go by index.
  std::ranges::sort(rows, {}, &platform::ProcessRow::pid);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].pid, 10);
  EXPECT_EQ(rows[0].parent_pid, 1);
  EXPECT_EQ(rows[0].name, "caf\xe9 \xc3\xa9t\xc3\xa9");
  EXPECT_EQ(rows[1].pid, 11);
  EXPECT_EQ(rows[1].parent_pid, 10);
  EXPECT_EQ(rows[1].name, "odd) name)");
  EXPECT_TRUE(platform::process_rows(proc.root() + "/missing").empty());
}

TEST(ProcessTable, ALiveChildShowsWithThisProcessAsParent) {
  auto forked = support::Process::fork_child();  // killed with the test, however it ends
  if (forked.pid() == 0) {
    // The child must never return from here, or it would run the rest of the test a second time.
    for (;;) ::pause();
  }
  const pid_t child = forked.pid();
  const auto rows = DesktopApp::_process_table();
  // The child is ended and reaped before the checks, as the rows are already taken. It was forked
  // without an exec, so it shows this test's executable name.
  forked.signal(SIGKILL);
  forked.wait();
  const auto it = std::ranges::find(rows, static_cast<int>(child), &DesktopApp::ProcessRow::pid);
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->parent_pid, ::getpid());
  EXPECT_EQ(it->name, own_name());
  EXPECT_NE(std::ranges::find(rows, static_cast<int>(::getpid()), &DesktopApp::ProcessRow::pid), rows.end());
}

TEST(PortMessage, CulpritAndLanguage) {
  support::TempDir tmp;
  support::ScopedEnv env({{"APPDATA", tmp.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
  fs::create_directories(tmp.file("Quillhaven"));
  const std::string settings = tmp.file("Quillhaven/quillhaven_config.json");

  struct Lang {
    std::optional<std::string> file;
    bool french;
  };
  // Case and a region suffix do not matter for French. An empty or absent language, a cut-off file
  // that was about to say "fr", and no file at all give English.
  const std::vector<Lang> langs = {
      {R"({"language": "FR"})", true}, {R"({"language": "fr-CA"})", true}, {R"({"language": "en"})", false},
      {R"({"language": ""})", false},  {R"({"theme": "dark"})", false},    {"{\"language\": \"fr", false},
      {std::nullopt, false},
  };
  for (const auto& l : langs) {
    // Clears the previous row's file, so that the last row really runs without one; removing a
    // missing file is no error.
    fs::remove(settings);
    if (l.file) support::write_file(settings, *l.file);
    const std::string text = port_conflict_message(3000, 4242, "obs64");
    if (l.french) {
      EXPECT_EQ(text.substr(0, text.find('\n')), "Le port 3000 est déjà utilisé par «\u00a0obs64\u00a0» (PID 4242).")
          << l.file.value_or("none");
      EXPECT_NE(text.find("Fermez ce programme, puis relancez Quillhaven."), std::string::npos);
    } else {
      EXPECT_EQ(text.substr(0, text.find('\n')), "Port 3000 is already in use by \"obs64\" (PID 4242).")
          << l.file.value_or("none");
      EXPECT_NE(text.find("Close that program, then start Quillhaven again."), std::string::npos);
    }
  }

  struct Culprit {
    std::optional<int> pid;
    std::string name, fr, en;
  };
  // Without a pid, or with pid 0, the name is dropped and the culprit stays anonymous. A pid
  // without a name is still told.
  const std::vector<Culprit> culprits = {
      {77, "nginx", "«\u00a0nginx\u00a0» (PID 77)", "\"nginx\" (PID 77)"},
      {77, "", "le processus de PID 77", "the process with PID 77"},
      {std::nullopt, "", "un autre programme", "another program"},
      {std::nullopt, "nginx", "un autre programme", "another program"},
      {0, "System", "un autre programme", "another program"},
  };
  // The ingest port's message (a start that could not listen) names its
  // holder the same way.
  for (const auto& c : culprits) {
    // Built once, before either language is written, so the language must be read when the message
    // is made. The full stop or line end in the searches proves that nothing follows the culprit.
    const IngestUnavailable held(1935, true, "Address already in use", {c.pid, c.name});
    support::write_file(settings, R"({"language": "fr"})");
    EXPECT_NE(port_conflict_message(3000, c.pid, c.name).find("utilisé par " + c.fr + "."), std::string::npos)
        << c.fr;
    EXPECT_TRUE(ingest_failure_message(held).starts_with("Le port 1935 est déjà utilisé par " + c.fr + ".\n"))
        << c.fr;
    support::write_file(settings, R"({"language": "en"})");
    EXPECT_NE(port_conflict_message(3000, c.pid, c.name).find("in use by " + c.en + "."), std::string::npos)
        << c.en;
    EXPECT_TRUE(ingest_failure_message(held).starts_with("Port 1935 is already in use by " + c.en + ".\n")) << c.en;
  }
  // The loop's last pass left the settings in English, which the texts below rely on.
  const std::string in_use = ingest_failure_message(IngestUnavailable(1935, true, "Address already in use", {}));
  EXPECT_NE(in_use.find("Close that program, then quit Quillhaven and start it again."), std::string::npos) << in_use;
  // With false as the second argument the message gives the reason instead of a culprit.
  EXPECT_TRUE(ingest_failure_message(IngestUnavailable(1935, false, "Permission denied", {}))
                  .starts_with("Quillhaven cannot receive streams on port 1935: Permission denied.\n"));
}

TEST(PortProbe, APortInTimeWaitIsFreeForTheProbeAndTheServer) {
  int port = 0;
  {
    // The HTTP server's listener sets SO_REUSEADDR; so does this one.
    TestListener l(true);
    port = l.port;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The backlog completes the connection before accept is called, so one thread can play both
    // sides.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const int served = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);  // the server's side closes first: TIME_WAIT on `port`
    // Blocks until the server side's close arrives, so the client surely closes second and
    // TIME_WAIT falls on the server's port.
    char byte;
    (void)!::read(client, &byte, 1);
    ::close(client);
  }
  // Without the acceptor's option the port still reads as taken.
  const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Proves that the port really is in TIME_WAIT; otherwise the checks below could pass on a port
  // that was simply free.
  EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(plain);

  EXPECT_TRUE(is_port_available(port));
  boost::asio::io_context ctx;
  // The listener is a temporary that is gone when the statement ends, so the last probe does not
  // meet it.
  EXPECT_NO_THROW(aio::Listener(ctx.get_executor(), "127.0.0.1", static_cast<uint16_t>(port)));
  EXPECT_TRUE(is_port_available(port));  // the probe left it free
}

}  // namespace
}  // namespace qh::shell
