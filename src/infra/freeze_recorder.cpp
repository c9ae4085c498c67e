#include "infra/freeze_recorder.hpp"

#include "platform/temp_file.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace qh::infra {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_trailing_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Continuation bytes needed, and the range allowed for the first of them.
    int need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    }
    size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      auto c = static_cast<uint8_t>(s[j]);
      if (c < lo || c > hi) break;
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (need > 0 && got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out += kReplacement;  // one replacement for the lead byte and its valid continuation
    }
    i = j;
  }
  return out;
}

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
  if (size <= 0) return {};
  std::string bytes(static_cast<size_t>(size), '\0');
  if (::lseek(_file, 0, SEEK_SET) != 0 || !read_all(_file, bytes)) return {};
  if (::ftruncate(_file, 0) != 0 || ::lseek(_file, 0, SEEK_SET) != 0) return {};
  std::string text = decode_utf8_lossy(bytes);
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
