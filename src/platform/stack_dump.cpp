/*
 * Writes the stacks of the process's other threads to a descriptor, on request or when a timer is
 * not re-armed in time. The dumping thread gives each thread a slot and sends it a signal; the
 * handler records raw addresses there, and the dumper later turns them into names using the loaded
 * modules' ELF symbols. Slots pass between the two sides through an atomic state, since a handler
 * must not lock. One mutex serializes whole dumps, and with them the symbol cache. The timer runs
 * a thread of its own that calls the same dump, outside the timer's lock.
 */
#include "platform/stack_dump.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace qh::platform {

namespace {

// ---- per-thread capture (signal side) ---------------------------------------

constexpr int kMaxThreads = 256;
// Counts the capture's own frames too. On a deeper stack backtrace() keeps the most recent calls,
// so the outermost ones are missing.
constexpr int kMaxFrames = 64;
// Frames of the capture itself at the top of each recorded stack (the handler
// and the signal-return trampoline), when the interrupted address is unknown.
constexpr int kCaptureFrames = 2;
// One limit shared by all threads of a dump, not one for each.
constexpr auto kAnswerLimit = std::chrono::seconds(1);

// A slot's state: (dump generation << 3) | phase.
enum Phase : uint64_t { kFree = 0, kRequested = 1, kBusy = 2, kDone = 3, kAbandoned = 4 };
// The low three bits hold the phase. Generation 5 requested is (5 << 3) | 1 = 41, and the same
// generation done is 43. With the generation in the value, an exchange meant for one dump cannot
// match a state left by another.
constexpr uint64_t kPhaseMask = 7;

// Ownership follows the phase: the dumper fills in tid and state, the interrupted thread writes
// the plain fields between busy and done, and the dumper reads them only after seeing done. The
// release store of done paired with an acquire load makes those fields visible.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<uint64_t> state{kFree};
  int depth = 0;
  void* frames[kMaxFrames];
  uintptr_t interrupted = 0;  // where the thread was when the signal came
};

// Static storage, so the handler needs no allocation, and a late answer still has valid memory to
// land in after its dump has ended.
Slot g_slots[kMaxThreads];
std::atomic<int> g_signal{0};

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A result of 0 means the address is unknown on this architecture; the dumper then skips a fixed
// number of frames instead.
uintptr_t interrupted_address(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Runs on the interrupted thread: records its own stack into its slot. Touches
// nothing but the slot (backtrace() was loaded before the handler went in).
void on_dump_signal(int, siginfo_t*, void* context) {
  // The interrupted code may be about to read errno after a failed call, so the handler puts it
  // back before returning.
  int saved_errno = errno;
  pid_t self = current_tid();
  for (auto& slot : g_slots) {
    if (slot.tid.load(std::memory_order_acquire) != self) continue;
    uint64_t st = slot.state.load(std::memory_order_acquire);
    // A slot keeps its tid after use, so several can name this thread. The phase tells which one
    // is waiting for an answer.
    if ((st & kPhaseMask) != kRequested) continue;
    // The dumper may be abandoning this slot at the same moment. The exchange lets just one side
    // win, and a thread that loses leaves the slot's fields alone.
    if (!slot.state.compare_exchange_strong(st, (st & ~kPhaseMask) | kBusy, std::memory_order_acq_rel)) continue;
    slot.interrupted = interrupted_address(context);
    slot.depth = backtrace(slot.frames, kMaxFrames);
    slot.state.store((st & ~kPhaseMask) | kDone, std::memory_order_release);
    break;
  }
  errno = saved_errno;
}

// Takes the first real-time signal from SIGRTMIN + 4 upwards whose action is still the default,
// and returns false when there is none. The number is published only once the handler is in place.
bool install_handler() {
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, outside any signal handler
  for (int sig = SIGRTMIN + 4; sig <= SIGRTMAX; ++sig) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0) continue;
    // SA_SIGINFO is tested first because with it the handler is stored in sa_sigaction, and
    // sa_handler is not the member to read.
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;  // someone else's
    struct sigaction sa {};
    sa.sa_sigaction = on_dump_signal;
    sigemptyset(&sa.sa_mask);
    // SA_RESTART lets many interrupted system calls resume by themselves. Some, such as nanosleep
    // and poll, still return EINTR in the interrupted thread.
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    if (sigaction(sig, &sa, nullptr) == 0) {
      g_signal.store(sig);
      return true;
    }
  }
  return false;
}

// ---- symbols (writer side) --------------------------------------------------

// The function symbols of one ELF file (.symtab, else .dynsym), every offset
// checked against the file's size.
class SymbolTable {
 public:
  explicit SymbolTable(const std::string& path) { load(path); }

  // The symbol containing the file-relative address `addr`.
  std::optional<std::pair<const std::string*, uintptr_t>> lookup(uintptr_t addr) const {
    // upper_bound finds the first symbol behind addr, so the one before it is the candidate. With
    // a symbol at 0x1000 of size 0x20, 0x1010 gives offset 0x10, while 0x1030 lies in a gap and
    // gives nothing. This needs syms_ sorted by address.
    auto it = std::upper_bound(syms_.begin(), syms_.end(), addr, [](uintptr_t a, const Sym& s) { return a < s.addr; });
    if (it == syms_.begin()) return std::nullopt;
    --it;
    // A symbol of size 0 is treated as one byte long, so it matches at its exact start only.
    if (addr - it->addr >= std::max<uint64_t>(it->size, 1)) return std::nullopt;
    return std::make_pair(&it->name, addr - it->addr);
  }

 private:
  struct Sym {
    uintptr_t addr;
    uint64_t size;
    std::string name;
  };

  // Failure is not reported: the table stays empty and its frames are printed without a name. The
  // size check guarantees that parse() can copy a whole ELF header.
  void load(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      ::close(fd);
      return;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    // parse() copies each name into a string, so nothing points into the mapping once it is
    // removed.
    parse(static_cast<const uint8_t*>(map), size);
    munmap(map, size);
    std::sort(syms_.begin(), syms_.end(), [](const Sym& a, const Sym& b) { return a.addr < b.addr; });
  }

  // Compares by subtraction because off + len could wrap around. For size 100, offset 90 and
  // length 20, the test is 20 <= 10 and fails.
  static bool in_file(uint64_t off, uint64_t len, size_t size) { return off <= size && len <= size - off; }

  void parse(const uint8_t* base, size_t size) {
    Elf64_Ehdr eh;
    // Headers and symbols are copied out with memcpy, since offsets taken from the file need not
    // be aligned for their types.
    std::memcpy(&eh, base, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || !in_file(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr), size))
      return;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    if (eh.e_shnum) std::memcpy(sections.data(), base + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    const Elf64_Shdr* symtab = nullptr;
    // .symtab is preferred because it also lists local functions; a stripped file often has just
    // .dynsym.
    for (Elf64_Word type : {Elf64_Word{SHT_SYMTAB}, Elf64_Word{SHT_DYNSYM}}) {
      for (const auto& sh : sections) {
        if (sh.sh_type == type) {
          symtab = &sh;
          break;
        }
      }
      if (symtab) break;
    }
    // sh_link is the index of the string table that holds the symbols' names, so it must be a
    // valid section before it is used.
    if (!symtab || symtab->sh_entsize != sizeof(Elf64_Sym) || symtab->sh_link >= sections.size()) return;
    const Elf64_Shdr& strtab = sections[symtab->sh_link];
    if (!in_file(symtab->sh_offset, symtab->sh_size, size) || !in_file(strtab.sh_offset, strtab.sh_size, size)) return;
    const char* strings = reinterpret_cast<const char*>(base + strtab.sh_offset);
    size_t count = symtab->sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      Elf64_Sym sym;
      std::memcpy(&sym, base + symtab->sh_offset + i * sizeof(Elf64_Sym), sizeof sym);
      int type = ELF64_ST_TYPE(sym.st_info);
      // Undefined symbols are imports whose code lies in another module; keeping them would give
      // wrong matches here.
      if ((type != STT_FUNC && type != STT_GNU_IFUNC) || sym.st_shndx == SHN_UNDEF || sym.st_value == 0) continue;
      if (sym.st_name >= strtab.sh_size) continue;
      // The length is bounded by the end of the string table, in case the last name has no
      // terminating NUL.
      size_t len = strnlen(strings + sym.st_name, strtab.sh_size - sym.st_name);
      syms_.push_back({sym.st_value, sym.st_size, std::string(strings + sym.st_name, len)});
    }
  }

  std::vector<Sym> syms_;
};

// bias is what the loader added to the file's addresses: with bias 0x7f0000000000, the running
// address 0x7f0000001234 is 0x1234 in the symbol table.
struct Module {
  std::string path;   // opened to read its symbols
  std::string shown;  // printed
  uintptr_t bias = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> ranges;  // loaded segments [begin, end)
};

std::vector<Module> loaded_modules() {
  std::vector<Module> mods;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* arg) {
        auto& out = *static_cast<std::vector<Module>*>(arg);
        Module m;
        // The main program has no name here.
        m.path = (info->dlpi_name && info->dlpi_name[0]) ? info->dlpi_name : "/proc/self/exe";
        m.shown = m.path;
        if (!(info->dlpi_name && info->dlpi_name[0])) {
          char buf[4096];
          // Only the printed name is resolved. The path to open stays /proc/self/exe, which still
          // reaches the running program after its file was renamed or removed.
          ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
          if (n > 0 && static_cast<size_t>(n) < sizeof buf) m.shown.assign(buf, static_cast<size_t>(n));
        }
        m.bias = info->dlpi_addr;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_LOAD) m.ranges.emplace_back(m.bias + ph.p_vaddr, m.bias + ph.p_vaddr + ph.p_memsz);
        }
        out.push_back(std::move(m));
        return 0;
      },
      &mods);
  return mods;
}

// Falls back to the name as given when it is not a mangled one. The demangler's buffer comes from
// malloc, hence the free, which accepts null.
std::string demangle(const std::string& name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = (status == 0 && out) ? out : name;
  std::free(out);
  return result;
}

// Symbol tables by file, kept for later dumps (guarded by g_dump_mutex).
std::map<std::string, SymbolTable>& symbol_cache() {
  static std::map<std::string, SymbolTable> cache;
  return cache;
}

std::string describe_frame(const std::vector<Module>& mods, uintptr_t pc, bool return_address) {
  // A return address points behind the call: look up the call itself.
  uintptr_t at = return_address ? pc - 1 : pc;
  // Suppose a call is the last instruction of a function at 0x1000 of size 0x15, with bias
  // 0x400000. The return address 0x401015 is already outside it, but 0x401014 is inside, at offset
  // 0x14. Adding pc - at prints +0x15, which again fits the printed address.
  for (const auto& m : mods) {
    bool inside =
        std::any_of(m.ranges.begin(), m.ranges.end(), [&](const auto& r) { return at >= r.first && at < r.second; });
    if (!inside) continue;
    auto& cache = symbol_cache();
    auto it = cache.find(m.path);
    // An empty table is cached as well, so a file that could not be read is not tried again in
    // later dumps.
    if (it == cache.end()) it = cache.emplace(m.path, SymbolTable(m.path)).first;
    uintptr_t rel = at - m.bias;
    if (auto sym = it->second.lookup(rel)) {
      return fmt::format("0x{:016x} {}+0x{:x} ({})", pc, demangle(*sym->first), sym->second + (pc - at), m.shown);
    }
    // Without a symbol, the offset from the module's load bias is printed, which stays the same
    // wherever the module is loaded.
    return fmt::format("0x{:016x} ?? ({}+0x{:x})", pc, m.shown, pc - m.bias);
  }
  return fmt::format("0x{:016x} ??", pc);
}

std::vector<pid_t> thread_ids() {
  std::vector<pid_t> tids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      char* end = nullptr;
      long v = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && v > 0) tids.push_back(static_cast<pid_t>(v));
    }
    closedir(dir);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// Empty when the thread has ended or its name cannot be read; the heading then shows the id alone.
std::string thread_name(pid_t tid) {
  std::string path = fmt::format("/proc/self/task/{}/comm", tid);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

// write() may accept only part of the text, so the loop continues from where it stopped and
// repeats a call cut short by a signal.
bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::mutex g_dump_mutex;
uint64_t g_generation = 0;

}  // namespace

// The first call installs the handler, and its result, failure included, stands for the life of
// the process. Initialization of a local static is safe against concurrent first calls.
bool stack_dump_available() {
  static const bool ok = install_handler();
  return ok;
}

// Returns false without a usable signal or descriptor, or when writing fails; a thread that did
// not answer is noted in the text and does not make it fail. The calling thread is left out.
bool dump_thread_stacks(int fd, const std::string& heading) {
  if (!stack_dump_available() || fd < 0) return false;
  std::lock_guard guard(g_dump_mutex);
  const uint64_t gen = ++g_generation;
  const pid_t self = current_tid();
  const pid_t pid = getpid();
  const int sig = g_signal.load();

  struct Request {
    pid_t tid;
    int slot = -1;  // -1: no slot free, or the signal could not be sent
  };
  std::vector<Request> requests;
  int next_slot = 0;
  for (pid_t tid : thread_ids()) {
    if (tid == self) continue;
    Request r{tid};
    // next_slot only moves forward, so no two threads of a dump share a slot. Threads beyond the
    // free slots keep -1 and are listed as not recorded.
    for (; next_slot < kMaxThreads; ++next_slot) {
      uint64_t phase = g_slots[next_slot].state.load(std::memory_order_acquire) & kPhaseMask;
      if (phase == kRequested || phase == kBusy) continue;  // a late answer may still land there
      r.slot = next_slot++;
      // The tid goes in before the state: a handler that sees the request with acquire order also
      // sees which thread it is for.
      g_slots[r.slot].tid.store(tid, std::memory_order_release);
      g_slots[r.slot].state.store((gen << 3) | kRequested, std::memory_order_release);
      break;
    }
    requests.push_back(r);
  }
  for (auto& r : requests) {
    if (r.slot < 0) continue;
    // tgkill names the process as well as the thread, so a tid reused in another process is not
    // signalled. Abandoning the slot keeps the wait below from lasting the full limit for a thread
    // that cannot answer.
    if (syscall(SYS_tgkill, pid, r.tid, sig) != 0) {  // the thread has ended
      uint64_t st = (gen << 3) | kRequested;
      g_slots[r.slot].state.compare_exchange_strong(st, (gen << 3) | kAbandoned);
    }
  }

  // Wait for the answers, a bounded time.
  auto pending = [&] {
    return std::any_of(requests.begin(), requests.end(), [](const Request& r) {
      if (r.slot < 0) return false;
      uint64_t phase = g_slots[r.slot].state.load(std::memory_order_acquire) & kPhaseMask;
      return phase == kRequested || phase == kBusy;
    });
  };
  auto limit = std::chrono::steady_clock::now() + kAnswerLimit;
  while (pending() && std::chrono::steady_clock::now() < limit) {
    // Polls every millisecond, because the handler reports through atomics alone; notifying a
    // condition variable is not allowed in a signal handler.
    timespec ts{0, 1'000'000};
    nanosleep(&ts, nullptr);
  }

  auto mods = loaded_modules();
  std::string out = heading.empty() ? std::string() : heading + "\n";
  for (auto& r : requests) {
    std::string name = thread_name(r.tid);
    out += fmt::format("\nThread {}{} (most recent call first):\n", r.tid,
                       name.empty() ? std::string() : " \"" + name + "\"");
    if (r.slot < 0) {
      out += "  (not recorded)\n";
      continue;
    }
    Slot& slot = g_slots[r.slot];
    uint64_t st = (gen << 3) | kRequested;
    // Succeeds only if the request was never taken up, and then a late handler finds nothing to
    // answer. On failure st receives the actual state, which the next test examines.
    if (slot.state.compare_exchange_strong(st, (gen << 3) | kAbandoned)) {
      out += "  (no answer)\n";
      continue;
    }
    if ((st & kPhaseMask) != kDone) {  // abandoned above, or still busy: leave the slot to it
      out += "  (no answer)\n";
      continue;
    }
    int depth = std::min(slot.depth, kMaxFrames);
    // The stack proper begins at the interrupted address.
    int first = std::min(kCaptureFrames, depth);
    for (int i = 0; i < depth; ++i) {
      // For the frames handler, trampoline, f, main with the interrupted address in f, first
      // becomes 2 and f is printed as #0. If no frame matches, the fixed count chosen above stays.
      if (slot.interrupted && reinterpret_cast<uintptr_t>(slot.frames[i]) == slot.interrupted) {
        first = i;
        break;
      }
    }
    for (int i = first, n = 0; i < depth; ++i, ++n) {
      uintptr_t pc = reinterpret_cast<uintptr_t>(slot.frames[i]);
      // Frame 0 is the interrupted instruction itself when the address was matched; the later ones
      // are return addresses and need the step back to the call.
      out += fmt::format("  #{:<2} {}\n", n, describe_frame(mods, pc, n > 0));
    }
    slot.state.store((gen << 3) | kFree, std::memory_order_release);
  }
  return write_all(fd, out);
}

// ---- the timer --------------------------------------------------------------

StackDumpTimer::StackDumpTimer(const aio::Clock& clock) : clock_(clock), real_time_(&clock == &aio::system_clock()) {
  if (!stack_dump_available()) throw std::runtime_error("no signal free for the stack dump");
  thread_ = std::thread([this] { run(); });
}

// Joining means that a dump already in progress is finished before the object goes away.
StackDumpTimer::~StackDumpTimer() {
  {
    std::lock_guard lk(mutex_);
    stop_ = true;
    ++requests_;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Replaces an earlier deadline and descriptor. Armed for 5 s at 10 and again at 11, the thread
// sleeps until 15, finds the deadline at 16 and waits one second more.
void StackDumpTimer::arm(double after_s, int fd) {
  bool wake;
  {
    std::lock_guard lk(mutex_);
    const double deadline = clock_.monotonic() + after_s;
    // On the real clock, a thread waiting for an earlier deadline finds the
    // later one when it wakes for its own and waits on: a timer re-armed
    // every tick wakes its thread about once per delay, not once per tick.
    wake = !real_time_ || !armed_ || deadline < deadline_;
    armed_ = true;
    after_s_ = after_s;
    deadline_ = deadline;
    fd_ = fd;
    ++requests_;
  }
  if (wake) cv_.notify_all();
}

// Waits for a running dump to end, so on return the timer no longer writes to the descriptor,
// provided no other thread arms it again meanwhile.
void StackDumpTimer::cancel() {
  std::unique_lock lk(mutex_);
  armed_ = false;
  ++requests_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return !dumping_; });
}

// Makes the thread compare its clock with the deadline now and returns when that, with the dump it
// may cause, is over. This is how a clock other than the system's takes effect, since the thread
// sets no time-out for it.
void StackDumpTimer::check_now() {
  std::unique_lock lk(mutex_);
  unsigned long mine = ++requests_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return stop_ || (handled_ >= mine && !dumping_); });
}

size_t StackDumpTimer::dumps() const {
  std::lock_guard lk(mutex_);
  return dumps_;
}

void StackDumpTimer::run() {
  std::unique_lock lk(mutex_);
  while (!stop_) {
    // Noted before the check, so a request that arrives while the lock is released for a dump
    // differs from seen and the wait below returns at once.
    unsigned long seen = requests_;
    if (armed_ && clock_.monotonic() >= deadline_) {
      // Disarmed before the lock is released: each arming gives at most one dump, and an arm()
      // made during the dump stays in force.
      armed_ = false;
      dumping_ = true;
      int fd = fd_;
      std::string heading = fmt::format(
          "Stacks of the threads of process {}, written after {:.1f} s without "
          "the timer being re-armed:",
          getpid(), after_s_);
      // The dump can take a second or more, so arm() must not have to wait for it. The descriptor
      // and heading were copied under the lock.
      lk.unlock();
      dump_thread_stacks(fd, heading);
      lk.lock();
      dumping_ = false;
      ++dumps_;
    }
    handled_ = seen;
    cv_.notify_all();
    auto woken = [&] { return stop_ || requests_ != seen; };
    if (armed_ && real_time_) {
      double wait_s = std::max(0.0, deadline_ - clock_.monotonic());
      // Rounded up so that the wait does not end just short of the deadline and cause an extra
      // pass.
      cv_.wait_for(lk, std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(wait_s)), woken);
    } else {
      cv_.wait(lk, woken);
    }
  }
  // Counts everything requested so far as handled, so callers waiting in check_now() are released
  // when the thread stops.
  handled_ = requests_;
  cv_.notify_all();
}

}  // namespace qh::platform
