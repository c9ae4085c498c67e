// The update download: a 200 MiB package and its signature fetched over TLS
// from a local nginx (test CA), written to disk and checked with SHA-256 by
// download_installer, beside `curl -o` plus `sha256sum` of the same file.
// Prints the median of `passes` runs of each and their ratio.
//
//   make bench && ./build/bench/bench/update_download [passes] [MiB]
#include "support/net.hpp"
#include "support/test_ca.hpp"
#include "update/download.hpp"

#include <fmt/format.h>

#include <sys/stat.h>


#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace qh;

namespace {

// Reads the steady clock, so a change of system time during a run cannot distort a measurement.
// Only the difference of two calls has a meaning.
double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Times each call of `fn` on its own and sorts the results. With 5 passes it returns the third;
// with 4 it returns index 2, the upper of the two middle ones. `passes` must be at least 1, or
// there is no element to return.
double median_of(int passes, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int p = 0; p < passes; ++p) {
    const double t0 = now_s();
    fn();
    times.push_back(now_s() - t0);
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
// digest.
std::string sha256_file(const std::string& path) {
  std::string out;
  std::vector<std::string> argv{"sha256sum", path};
  support::run_command(argv, &out);
  return out.substr(0, 64);
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::atoi(argv[1]) : 5;
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 200;
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");

  support::TestCa ca;
  support::TempDir root;
  const std::string pkg = root.file("Quillhaven-Setup-9.9.9.deb");
  {
    // The fixed seed gives the same package bytes on every run, and random words leave nothing for
    // compression to gain.
    std::mt19937_64 rng(7);
    std::ofstream f(pkg, std::ios::binary);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (size_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  // The temporary stream closes at the end of this statement, so the signature is complete on disk
  // before nginx serves it.
  std::ofstream(pkg + ".p7s") << std::string(2000, 's');
  const std::string hash = sha256_file(pkg);
  // nginx's workers run as another user.
  ::chmod(root.path().c_str(), 0755);
  ::chmod(pkg.c_str(), 0644);
  ::chmod((pkg + ".p7s").c_str(), 0644);

  const uint16_t port = support::free_port();
  support::TempDir prefix;
  {
    // The inner scope closes the stream, which flushes the configuration before nginx starts and
    // reads it.
    std::ofstream conf(prefix.file("nginx.conf"));
    conf << "worker_processes 1;\nerror_log " << prefix.file("error.log") << ";\npid " << prefix.file("nginx.pid")
         << ";\nevents { worker_connections 64; }\nhttp {\n access_log off;\n sendfile on;\n server {\n  listen 127.0.0.1:"
         << port << " ssl;\n  ssl_certificate " << ca.server_cert() << ";\n  ssl_certificate_key " << ca.server_key()
         << ";\n  root " << root.path() << ";\n }\n}\n";
  }
  // "daemon off;" keeps nginx in the foreground, so `nginx` holds the server itself and not a
  // launcher that exits at once.
  support::Process nginx =
      support::Process::start({"nginx", "-p", prefix.path(), "-c", prefix.file("nginx.conf"), "-g", "daemon off;"},
                              prefix.file("out.log"));
  // Waiting here keeps the server's start-up out of the first timed pass.
  if (!support::wait_for_port(port)) {
    fmt::print("nginx did not start\n");
    return 1;
  }
  const std::string url = fmt::format("https://127.0.0.1:{}/Quillhaven-Setup-9.9.9.deb", port);
  support::TempDir out;
  const std::string dest = out.file("Quillhaven-Setup-9.9.9.deb");

  update::DownloadOptions options;
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_verify_mode(asio::ssl::verify_peer);
  tls->load_verify_file(ca.ca_cert());
  options.client = infra::HttpsClient(tls);
  options.use_proxy = false;

  const double ours = median_of(passes, [&] { update::download_installer(url, dest, hash, options); });
  // The peer does the same work in separate processes, so their start-up counts in its time.
  const double peer = median_of(passes, [&] {
    support::run_command({"curl", "-s", "-f", "--cacert", ca.ca_cert(), "-o", dest, url});
    support::run_command({"curl", "-s", "-f", "--cacert", ca.ca_cert(), "-o", dest + ".p7s", url + ".p7s"});
    // A wrong body ends the benchmark instead of entering the median.
    if (sha256_file(dest) != hash) std::abort();
  });
  const double mb = static_cast<double>(mib);
  fmt::print("download and verify of {} MiB, median of {} runs\n", mib, passes);
  fmt::print("  download_installer       {:7.3f} s  {:7.1f} MiB/s\n", ours, mb / ours);
  fmt::print("  curl -o + sha256sum      {:7.3f} s  {:7.1f} MiB/s\n", peer, mb / peer);
  // Below 1 means download_installer was faster: 2 s against 4 s prints 0.50.
  fmt::print("  ratio (ours / peer)      {:7.2f}\n", ours / peer);
  return 0;
}
