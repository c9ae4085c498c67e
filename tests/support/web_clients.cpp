/*
 * Runs curl and Chromium as child processes and turns what they leave in temporary files into a
 * result. Each call builds an argv, starts the child, waits through the pump, then collects the
 * exit status and reads the files before its temporary folder goes away. The pump matters when the
 * tested server lives on the caller's own event loop: a plain blocking wait would stop it from
 * answering the child. With an empty pump the wait falls back to sleeping and polling.
 */
#include "support/web_clients.hpp"

#include "support/files.hpp"
#include "support/loop_fixture.hpp"
#include "support/net.hpp"

#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qh::support {

namespace {

// Without a loop to run: polls the condition.
bool poll_wait(const std::function<bool()>& done, double limit_s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  // The condition is tested before the clock, so even a zero limit gives it one chance.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs the child to its end within the limit; kills it by pid otherwise.
void wait_child(Process& child, const Pump& pump, double limit_s, const std::string& what) {
  const bool ended = (pump ? pump : Pump(poll_wait))([&] { return !child.running(); }, limit_s);
  if (!ended) {
    child.signal(SIGKILL);
    child.wait(5.0);
    throw std::runtime_error(what + " did not end within " + std::to_string(limit_s) + " s and was killed");
  }
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Pump pump_loop(boost::asio::io_context& ctx) {
  // The pump holds a reference, so the io_context must outlive it and the client that keeps it.
  return [&ctx](const std::function<bool()>& done, double limit_s) { return run_until(ctx, done, limit_s); };
}

// An empty string also stands for a header present with no value; has_header() tells the two
// apart.
std::string CurlResult::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return {};
}

bool CurlResult::has_header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

Curl::Curl(Pump pump) : pump_(std::move(pump)) {}

CurlResult Curl::run(const CurlCall& call) const {
  TempDir dir;
  // --globoff stops curl from expanding brackets and braces in the URL. The cast drops fractions
  // of a second: 2.9 is passed as 2.
  std::vector<std::string> argv = {"/usr/bin/curl", "--silent", "--show-error", "--path-as-is", "--globoff",
                                   "--max-time", std::to_string(static_cast<int>(call.timeout_s)),
                                   "--dump-header", dir.file("head"), "--output", dir.file("body")};
  // Naming HEAD through --request would change only the word sent, and curl would still wait for
  // the announced body.
  if (call.method == "HEAD") {
    argv.emplace_back("--head");
  } else {
    argv.insert(argv.end(), {"--request", call.method});
  }
  for (const auto& [name, value] : call.headers) argv.insert(argv.end(), {"--header", name + ": " + value});
  if (call.body) {
    // Through a file the body can hold NUL bytes, which an argument cannot, and --data-binary
    // keeps its newlines.
    write_file(dir.file("request"), *call.body);
    argv.insert(argv.end(), {"--data-binary", "@" + dir.file("request")});
    // The body goes as given, with no 100-continue round.
    argv.insert(argv.end(), {"--header", "Expect:"});
  }
  argv.push_back(call.url);

  Process child = Process::start(argv, dir.file("log"));
  // Ten seconds beyond curl's own limit, so that curl normally times out first and reports it
  // through its exit code: 20 s for curl, 30 s here.
  wait_child(child, pump_, call.timeout_s + 10.0, "curl");

  CurlResult result;
  result.exit_code = child.wait(0).value_or(-1);
  result.error = trim_line(read_file(dir.file("log")).value_or(""));
  // With --head curl writes the header where the body would go, and reads no body.
  if (call.method != "HEAD") result.body = read_file(dir.file("body")).value_or("");
  // The last header block is the final answer's (a 100 Continue comes first).
  std::istringstream head(read_file(dir.file("head")).value_or(""));
  std::string line;
  while (std::getline(head, line)) {
    line = trim_line(line);
    if (line.rfind("HTTP/", 0) == 0) {
      result.headers.clear();
      const size_t space = line.find(' ');
      // "HTTP/1.1 421 Misdirected Request" gives 421: atoi starts after the first space and stops
      // at the next.
      result.status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // For an empty value the search gives npos, and erase then leaves the string empty.
      value.erase(0, value.find_first_not_of(' '));
      result.headers.emplace_back(line.substr(0, colon), value);
    }
  }
  return result;
}

bool Chromium::available() { return ::access(kPath, X_OK) == 0; }

std::string Chromium::missing_message() {
  return std::string(kPath) +
         " is absent: the browser tests need the Debian package 'chromium', which scripts/install-deps.sh installs";
}

Chromium::Chromium(Pump pump) : pump_(std::move(pump)) {}

std::string Chromium::dump_dom(const ChromiumCall& call) const {
  if (!available()) throw std::runtime_error(missing_message());
  TempDir work;
  const std::string profile = work.file("profile");  // inside a mkdtemp folder, removed with it
  std::filesystem::create_directory(profile);
  std::vector<std::string> argv = {kPath,
                                   "--headless",
                                   "--no-sandbox",  // the tests run as root
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--virtual-time-budget=" + std::to_string(call.virtual_time_budget_ms)};
  if (call.user_agent) argv.push_back("--user-agent=" + *call.user_agent);
  if (call.host_resolver_rules) argv.push_back("--host-resolver-rules=" + *call.host_resolver_rules);
  argv.insert(argv.end(), {"--dump-dom", call.url});

  // Standard error has its own file, so the browser's messages do not mix with the DOM on standard
  // output.
  Process child = Process::start(argv, work.file("dom"), work.file("stderr"));
  // This limit is real time, unlike the virtual budget above, and covers start-up as well as the
  // page.
  wait_child(child, pump_, call.timeout_s, "chromium");
  const int status = child.wait(0).value_or(-1);
  if (status != 0) {
    throw std::runtime_error("chromium exited with status " + std::to_string(status) + ": " +
                             read_file(work.file("stderr")).value_or(""));
  }
  return read_file(work.file("dom")).value_or("");
}

}  // namespace qh::support
