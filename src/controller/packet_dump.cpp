// The outbound packet dump: with QH_DUMP_PACKETS set to a non-empty value, the
// first packets of each label go, in hexadecimal, to "qh_relay_dump.txt".
//
// The file lives in the user's private temporary folder (mode 0700, see
// platform::private_temp_folder), is created 0600 and is never opened through
// a link: a fixed name in a folder that others can write to could be planted
// beforehand as a link to any file of this user.
#include "controller/server.hpp"
#include "platform/fd.hpp"
#include "platform/temp_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace qh {

namespace {

// Records written per label for the life of the controller.
constexpr int DUMP_MAX_PER_LABEL = 12;
constexpr const char* DUMP_FILE_NAME = "qh_relay_dump.txt";

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

void StreamController::_dump_packet(std::string_view label, std::span<const uint8_t> data) {
  // Read at every call: with the switch off this lookup is the whole cost.
  const char* flag = std::getenv("QH_DUMP_PACKETS");
  if (!flag || !*flag) return;
  int& count = _dump_counts[std::string(label)];
  if (count < INT_MAX) ++count;
  if (count > DUMP_MAX_PER_LABEL) return;
  try {
    const std::string folder = platform::private_temp_folder();
    if (folder.empty()) return;
    const std::string path = folder + "/" + DUMP_FILE_NAME;
    platform::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    (void)write_all(fd.get(), fmt::format("[{}] {:02x}\n", label, fmt::join(data, "")));
  } catch (...) {
    // A diagnostic aid: whatever goes wrong here stays here, unlogged.
  }
}

}  // namespace qh
