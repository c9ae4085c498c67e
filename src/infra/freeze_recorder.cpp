/*
 * Keeps the stack dumps of a stalled event loop in an unlinked temporary file, and queues long
 * collector pauses. The descriptor `_file` is the switch of the dump half: arm() hands it to the
 * timer, collect() reads the file and empties it, and close() swaps it for -1, after which the
 * other calls fall through. The pause half is static: a start notice stores a time, the end notice
 * takes it back, and a long enough pause goes into the one queue behind events().
 */
#include "infra/freeze_recorder.hpp"

#include "aio/utf8.hpp"
#include "platform/temp_file.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace qh::infra {

namespace {

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The caller sizes `out` to the bytes it expects; a file that ends sooner cuts it to what was
// read, and only a read error gives false.
bool read_all(int fd, std::string& out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // shrank meanwhile
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

}  // namespace

// ---- FreezeStackRecorder ----------------------------------------------------

FreezeStackRecorder::FreezeStackRecorder(double after_s, std::shared_ptr<platform::StackDumpTimer> timer,
                                         const std::string& temp_folder)
    : _after_s(after_s), timer_(std::move(timer)) {
  try {
    if (!timer_) timer_ = std::make_shared<platform::StackDumpTimer>();
  } catch (const std::exception&) {
    return;  // no dump facility: disabled for good
  }
  _file = platform::create_unlinked_temp_file("quillhaven-freeze-stack-", temp_folder);
  // Without a file the timer has nowhere to write, so it is dropped too.
  if (_file < 0) timer_.reset();
}

FreezeStackRecorder::~FreezeStackRecorder() { close(); }

void FreezeStackRecorder::arm() {
  if (_file < 0) return;
  timer_->arm(_after_s, _file);
}

std::string FreezeStackRecorder::collect() {
  if (_file < 0) return {};
  off_t size = ::lseek(_file, 0, SEEK_END);
  // Covers a failed seek (-1) as well as a file with no dump in it.
  if (size <= 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  if (::lseek(_file, 0, SEEK_SET) != 0 || !read_all(_file, bytes)) return {};
  // Truncating leaves the offset where it was, so it is also set back to 0; a later write at the
  // old offset would put a gap of zero bytes before the text.
  if (::ftruncate(_file, 0) != 0 || ::lseek(_file, 0, SEEK_SET) != 0) return {};
  std::string text = utf8::replace_invalid(bytes);
  while (!text.empty() && is_trailing_space(text.back())) text.pop_back();
  return text;
}

void FreezeStackRecorder::close() {
  int fd = std::exchange(_file, -1);
  if (fd < 0) return;
  timer_->cancel();  // before the file goes: the timer writes into it until cancelled
  ::close(fd);
  timer_.reset();
}

// ---- GcPauseRecorder --------------------------------------------------------

void GcPauseRecorder::install() {
  // No tracing collector in this runtime: nothing to register with.
  _installed.store(true);
}

bool GcPauseRecorder::installed() { return _installed.load(); }

void GcPauseRecorder::_callback(std::string_view phase, const std::map<std::string, int64_t>& info) {
  _callback(phase, info, aio::system_clock().monotonic());
}

void GcPauseRecorder::_callback(std::string_view phase, const std::map<std::string, int64_t>& info, double now) {
  auto gen = info.find("generation");
  if (gen == info.end() || gen->second != 2) return;
  if (phase == "start") {
    _start.store(now);
    return;
  }
  // Taking the start also clears it, so a repeated end is ignored. A start at 10.0 and an end at
  // 10.07 record 0.07 s; an end at 10.03 stays under THRESHOLD_S and records nothing.
  double start = _start.exchange(0.0);
  if (start == 0.0) return;  // an end without a measured start
  double took = now - start;
  if (took >= THRESHOLD_S) {
    auto collected = info.find("collected");
    events().push({took, collected == info.end() ? 0 : collected->second});
  }
}

GcPauseRecorder::Events& GcPauseRecorder::events() {
  static Events instance;
  return instance;
}

void GcPauseRecorder::Events::push(Pause p) {
  std::lock_guard lk(mutex_);
  if (items_.size() >= kMaxEvents) items_.pop_front();
  items_.push_back(p);
}

std::optional<GcPauseRecorder::Pause> GcPauseRecorder::Events::pop() {
  std::lock_guard lk(mutex_);
  if (items_.empty()) return std::nullopt;
  Pause p = items_.front();
  items_.pop_front();
  return p;
}

size_t GcPauseRecorder::Events::size() const {
  std::lock_guard lk(mutex_);
  return items_.size();
}

}  // namespace qh::infra
