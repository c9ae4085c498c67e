#include "infra/settings_file.hpp"

#include "aio/errors.hpp"
#include "aio/log.hpp"
#include "aio/utf8.hpp"
#include "infra/pyfmt.hpp"
#include "infra/unicode_text.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qh {

std::recursive_mutex SETTINGS_LOCK;

namespace {

const log::Logger& logger() {
  static const log::Logger instance = log::get("server");
  return instance;
}

SettingsFileHooks g_hooks;  // guarded by SETTINGS_LOCK

constexpr int kSwapAttempts = 10;
constexpr double kSwapBackoffSeconds = 0.02;
constexpr int kMaxNesting = 512;
// Names tried for one damaged copy: the time stamp alone, then "-1" to "-999".
constexpr int kQuarantineNames = 1000;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// ---------------------------------------------------------------------------
// Text: white space and characters (UTF-8 is decoded by aio/utf8.hpp).

using text::count_chars;
using text::is_unicode_space;

// Text-mode line breaks: CR LF and a lone CR each become one LF.
std::string normalize_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The code unit of the escape "\uXXXX" that starts at s[i], or -1 when no such
// escape stands there.
int32_t unicode_escape_at(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

// A string token (quotes included) with each lone surrogate escape, a "\ud800"
// without its low half or a "\udc00" without its high half, replaced by
// "\ufffd". JSON allows such an escape, but a string of ours holds UTF-8, which
// has no form for a lone surrogate: the character reads as U+FFFD, and the rest
// of the string and of the file is read as it stands.
std::string replace_lone_surrogates(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  size_t i = 0;
  while (i < token.size()) {
    if (token[i] != '\\') {
      out += token[i++];
      continue;
    }
    const int32_t unit = unicode_escape_at(token, i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int32_t low = unicode_escape_at(token, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(token.substr(i, 12));  // a whole pair
        i += 12;
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    // Any other escape: its first two characters here, the rest as plain text.
    out.append(token.substr(i, 2));
    i += 2;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reader. Besides standard JSON it takes the bare words NaN, Infinity and
// -Infinity that the writer produces for non-finite numbers, and it can parse
// the one value at the start of a text and tell where it ended. Escapes and
// number texts are decoded by nlohmann. Error texts give a position, never a
// piece of the text (the file holds secrets, and log lines are uploaded).

class JsonTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The whole text: one value with JSON white space around it.
  SettingsDocument parse_document() {
    skip_ws();
    SettingsDocument v = value(0);
    skip_ws();
    if (pos_ != text_.size()) fail("Extra data", pos_);
    return v;
  }

  // The one value that starts the text; `end` receives the offset after it.
  SettingsDocument parse_leading(size_t& end) {
    SettingsDocument v = value(0);
    end = pos_;
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what, size_t at) const {
    size_t line = 1, column = 1, chars = 0;
    for (size_t i = 0; i < at && i < text_.size(); ++i) {
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) == 0x80) continue;
      ++chars;
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw JsonTextError(fmt::format("{}: line {} column {} (char {})", what, line, column, chars));
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_end() const { return pos_ >= text_.size(); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_ws() {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  SettingsDocument value(int depth) {
    if (at_end()) fail("Expecting value", pos_);
    switch (peek()) {
      case '"':
        return string_token();
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      default:
        break;
    }
    if (take("null")) return nullptr;
    if (take("true")) return true;
    if (take("false")) return false;
    if (take("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (take("Infinity")) return std::numeric_limits<double>::infinity();
    if (take("-Infinity")) return -std::numeric_limits<double>::infinity();
    return number();
  }

  std::string string_token() {
    const size_t start = pos_;
    size_t i = start + 1;
    bool escaped = false;
    bool surrogate_escape = false;  // a "\uD..." that may stand alone
    for (;;) {
      if (i >= text_.size()) fail("Unterminated string starting at", start);
      const auto b = static_cast<unsigned char>(text_[i]);
      if (b == '"') break;
      if (b == '\\') {
        escaped = true;
        if (i + 2 < text_.size() && text_[i + 1] == 'u' && (text_[i + 2] == 'd' || text_[i + 2] == 'D')) {
          surrogate_escape = true;
        }
        i += 2;
        continue;
      }
      if (b < 0x20) fail("Invalid control character at", i);
      ++i;
    }
    pos_ = i + 1;
    // Without an escape the text between the quotes is the string (the whole
    // text has been checked to be UTF-8).
    if (!escaped) return std::string(text_.substr(start + 1, i - start - 1));
    const std::string_view token = text_.substr(start, pos_ - start);
    try {
      nlohmann::json parsed =
          surrogate_escape ? nlohmann::json::parse(replace_lone_surrogates(token)) : nlohmann::json::parse(token);
      return std::move(parsed.get_ref<std::string&>());
    } catch (const nlohmann::json::exception&) {
      fail("Invalid escape in string starting at", start);
    }
  }

  SettingsDocument number() {
    const size_t start = pos_;
    size_t i = pos_;
    const size_t n = text_.size();
    if (i < n && text_[i] == '-') ++i;
    if (i >= n || !is_digit(text_[i])) fail("Expecting value", start);
    if (text_[i] == '0') {
      ++i;
    } else {
      while (i < n && is_digit(text_[i])) ++i;
    }
    bool integral = true;
    if (i + 1 < n && text_[i] == '.' && is_digit(text_[i + 1])) {
      integral = false;
      i += 2;
      while (i < n && is_digit(text_[i])) ++i;
    }
    if (i < n && (text_[i] == 'e' || text_[i] == 'E')) {
      size_t j = i + 1;
      if (j < n && (text_[j] == '+' || text_[j] == '-')) ++j;
      if (j < n && is_digit(text_[j])) {
        integral = false;
        i = j + 1;
        while (i < n && is_digit(text_[i])) ++i;
      }
    }
    pos_ = i;
    const char* first = text_.data() + start;
    const char* last = text_.data() + i;
    if (integral) {
      int64_t as_signed = 0;
      if (auto r = std::from_chars(first, last, as_signed); r.ec == std::errc() && r.ptr == last) return as_signed;
      uint64_t as_unsigned = 0;
      if (auto r = std::from_chars(first, last, as_unsigned); r.ec == std::errc() && r.ptr == last) {
        return as_unsigned;
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large for a double: infinity, as the text stands for; too small: zero.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
    }
    return d;
  }

  // The members of an object or the items of an array, up to `close`.
  template <class ReadOne>
  void sequence(int depth, char close, ReadOne read_one) {
    if (depth > kMaxNesting) fail("Nesting too deep at", pos_);
    ++pos_;
    skip_ws();
    if (peek() == close) {
      ++pos_;
      return;
    }
    for (;;) {
      read_one();
      skip_ws();
      if (peek() == close) {
        ++pos_;
        return;
      }
      if (peek() != ',') fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_ws();
    }
  }

  SettingsDocument object(int depth) {
    // The members in the order of their first appearance, and their places by
    // name: the object's own lookup is a linear search, which would make a
    // large object cost the square of its size.
    std::vector<std::pair<std::string, SettingsDocument>> members;
    std::unordered_map<std::string, size_t> index;
    sequence(depth, '}', [&] {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string key = string_token();
      skip_ws();
      if (peek() != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_ws();
      SettingsDocument item = value(depth);
      // A repeated key keeps its first place and takes the last value.
      if (const auto [at, fresh] = index.try_emplace(key, members.size()); fresh) {
        members.emplace_back(std::move(key), std::move(item));
      } else {
        members[at->second].second = std::move(item);
      }
    });
    return SettingsDocument::object_t(std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
  }

  SettingsDocument array(int depth) {
    SettingsDocument arr = SettingsDocument::array();
    sequence(depth, ']', [&] { arr.push_back(value(depth)); });
    return arr;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// Writer.

void append_string(std::string& out, const std::string& s) {
  // nlohmann escapes exactly as the file wants it: short escapes, \u00XX for
  // other control characters, lower-case \uXXXX (surrogate pairs above U+FFFF)
  // for everything outside ASCII, and no escaped slash. Invalid UTF-8 throws.
  out += nlohmann::json(s).dump(-1, ' ', true);
}

void append_value(std::string& out, const SettingsDocument& v, int indent) {
  using T = SettingsDocument::value_t;
  switch (v.type()) {
    case T::object:
    case T::array: {
      const bool is_object = v.is_object();
      if (v.empty()) {
        out += is_object ? "{}" : "[]";
        return;
      }
      out += is_object ? '{' : '[';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += "\r\n";
        out.append(indent + 2, ' ');
        if (is_object) {
          append_string(out, key);
          out += ": ";
        }
        append_value(out, item, indent + 2);
      }
      out += "\r\n";
      out.append(indent, ' ');
      out += is_object ? '}' : ']';
      return;
    }
    default:
      // Scalars as every outgoing JSON body writes them (NaN and Infinity bare).
      out += pyfmt::json_dumps(v);
      return;
  }
}

// ---------------------------------------------------------------------------
// Files.

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// The temporary file of a write, removed unless the swap took it.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

std::string parent_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path with its last extension replaced by `suffix` (added when the name
// has none; a leading dot does not start an extension).
std::string with_suffix(const std::string& path, const std::string& suffix) {
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot > name_start && dot + 1 < path.size()) {
    return path.substr(0, dot) + suffix;
  }
  return path + suffix;
}

// Creates the folder and its missing parents, each 0700.
void ensure_dir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw_errno(errno, "mkdir " + part);
    if (pos == std::string::npos) break;
  }
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write the temporary settings file");
    }
    done += static_cast<size_t>(n);
  }
}

std::string read_all(const std::string& path) {
  // Non-blocking open so that a FIFO in the file's place cannot hang the reader.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw_errno(errno, "open " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, "stat " + path);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// True when something exists at the path; false when it counts as missing.
bool path_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP || err == EINVAL) return false;
  throw_errno(err, "stat " + path);
}

int do_rename(const std::string& from, const std::string& to) {
  if (g_hooks.rename) return g_hooks.rename(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A rename that never replaces what is at `to`: 0, EEXIST when the name is
// taken, or the errno value of another failure.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (g_hooks.rename) return g_hooks.rename(from, to);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // A file system without the flag (a network share): test the name first.
  // Another program could take it in between; this process cannot, under the lock.
  if (path_exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void do_sleep(double seconds) {
  if (g_hooks.sleep) return g_hooks.sleep(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Another program holding the target (or its folder) can make the swap fail
// for a moment with these; anything else will not pass by waiting.
bool swap_error_is_transient(int err) { return err == EACCES || err == EPERM || err == EBUSY; }

void sync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::string local_stamp() {
  const std::time_t now = g_hooks.now ? g_hooks.now() : std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool quarantine(const std::string& path) {
  // The copy kept aside holds the same secrets, and nobody else is to read them.
  close_settings_file_to_others(path);
  try {
    // Two damaged files within one second: the later copy takes the first free
    // numbered name, and no copy ever replaces another.
    const std::string stamped = with_suffix(path, ".json.corrupt-" + local_stamp());
    for (int n = 0;; ++n) {
      const std::string target = n == 0 ? stamped : fmt::format("{}-{}", stamped, n);
      const int err = rename_no_replace(path, target);
      if (err == 0) return true;
      if (err != EEXIST || n + 1 >= kQuarantineNames) throw_errno(err, "rename " + path);
    }
  } catch (const std::exception& e) {
    logger()->warn("Impossible de mettre la config abimee de cote : {}", aio::describe(e));
    return false;
  }
}

std::string base_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a write gives its temporary file, without mkstemp's six characters.
std::string temp_prefix(const std::string& path) { return with_suffix(path, ".json.tmp") + "."; }

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The absolute path a link finally leads to, or nothing (errno set) when it
// leads nowhere.
std::optional<std::string> resolve(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The file a write replaces: the path itself, or, when the path is a symbolic
// link (as dotfile managers make them), the regular file of this user that it
// leads to, so that the link stays and its target receives the settings. A
// link that leads anywhere else is left alone: the write fails and says so.
std::string write_target(const std::string& path) {
  if (!is_symlink(path)) return path;
  std::string target;
  std::string problem;
  if (auto resolved = resolve(path)) {
    target = *resolved;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      problem = std::generic_category().message(errno);
    } else if (!S_ISREG(st.st_mode)) {
      problem = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      problem = "a file of another user";
    } else {
      return target;
    }
  } else {
    problem = std::generic_category().message(errno);
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    target = n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : "?";
  }
  logger()->error(
      "Config non enregistree : {} est un lien symbolique vers {} ({}), qui n'est pas un fichier ordinaire de cet "
      "utilisateur ; le lien reste tel quel et les reglages restent en memoire",
      path, target, problem);
  throw SettingsFileError(fmt::format(
      "the settings file {} is a symbolic link to {} ({}); only a link to a regular file of this user is written "
      "through, so the link is left as it is",
      path, target, problem));
}

// Removes from `dir` the regular files of this user named `prefix` followed by
// six characters of mkstemp's alphabet: temporary files that a write cut short
// left behind. Returns how many were removed.
size_t remove_temp_files_in(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const std::string_view tail = name.substr(prefix.size());
    const bool made_by_mkstemp = std::all_of(tail.begin(), tail.end(), [](char ch) {
      return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    });
    if (!made_by_mkstemp) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

enum class ReadKind { missing, ok, unreadable, salvaged, irrecoverable };

struct ReadOutcome {
  SettingsDocument doc = SettingsDocument::object();
  ReadKind kind = ReadKind::missing;
  std::string reason;  // why an unreadable file could not be read
};

ReadOutcome read_locked(const std::string& path) {
  ReadOutcome out;
  if (!path_exists(path)) return out;

  std::string text;
  try {
    text = read_all(path);
    if (const size_t bad = utf8::first_invalid(text); bad != std::string::npos) {
      throw std::runtime_error(fmt::format("invalid UTF-8 data at byte {}", bad));
    }
  } catch (const std::exception& e) {
    logger()->error("Config illisible ({}) : {}", path, aio::describe(e));
    out.kind = ReadKind::unreadable;
    // The reason alone: the error raised to a writer names the path itself.
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    out.reason = system ? system->code().message() : aio::describe(e);
    return out;
  }
  text = normalize_line_breaks(text);
  // A byte-order mark (left by an editor) is not part of the document.
  std::string_view body(text);
  if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);

  try {
    SettingsDocument doc = JsonReader(body).parse_document();
    if (doc.is_object()) {
      out.doc = std::move(doc);
      out.kind = ReadKind::ok;
      return out;
    }
  } catch (const JsonTextError&) {
  }

  // Damaged: salvage the complete object that starts the text, if there is one.
  size_t start = 0;
  while (start < body.size()) {
    const utf8::Decoded c = utf8::decode(body, start);
    if (!is_unicode_space(c.code_point)) break;
    start += c.length;
  }
  const std::string_view stripped = body.substr(start);
  SettingsDocument salvaged;
  size_t end = 0;
  std::string error;
  try {
    salvaged = JsonReader(stripped).parse_leading(end);
    if (!salvaged.is_object()) error = "racine non-objet";
  } catch (const JsonTextError& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logger()->error("Config corrompue et irrecuperable ({}) : {} \u2014 redemarrage sur les valeurs par defaut", path,
                    error);
    quarantine(path);
    out.kind = ReadKind::irrecoverable;
    return out;
  }

  logger()->error(
      "Config corrompue ({}) : {} octets en trop apres un document valide. {} cle(s) recuperee(s) ; la version "
      "abimee est conservee a cote.",
      path, count_chars(stripped.substr(end)), salvaged.size());
  if (quarantine(path)) {
    // The damaged copy is now aside; put the salvaged members back in place so
    // that the next reader (another part of the program, the next start) finds them.
    try {
      write_settings_file(path, salvaged);
    } catch (const std::exception& e) {
      logger()->warn("Impossible de reecrire la config recuperee : {}", aio::describe(e));
    }
  }
  out.doc = std::move(salvaged);
  out.kind = ReadKind::salvaged;
  return out;
}

std::string home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return ".";
}

}  // namespace

std::string user_config_base() {
  if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) return appdata;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  return home_dir() + "/.config";
}

std::string settings_dir() { return user_config_base() + "/Quillhaven"; }

std::string settings_file_path() { return settings_dir() + "/quillhaven_config.json"; }

SettingsDocument read_settings_file(const std::string& path) {
  std::lock_guard lock(SETTINGS_LOCK);
  return read_locked(path).doc;
}

void write_settings_file(const std::string& path, const SettingsDocument& doc) {
  if (!doc.is_object()) throw std::invalid_argument("the settings document must be a JSON object");
  // The text is built before anything touches the disk: a value without a
  // JSON form fails here and leaves no temporary file.
  std::string text;
  append_value(text, doc, 0);

  std::lock_guard lock(SETTINGS_LOCK);
  const std::string target = write_target(path);
  const std::string dir = parent_dir(target);
  ensure_dir(dir);
  std::string name = temp_prefix(target) + "XXXXXX";
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));  // mode 0600
  if (fd.get() < 0) throw_errno(errno, "cannot create a temporary file in " + dir);
  TempFile tmp(name);
  write_all(fd.get(), text);
  if (::fsync(fd.get()) != 0) throw_errno(errno, "cannot sync " + name);
  if (fd.close() != 0) throw_errno(errno, "cannot close " + name);

  int last_error = 0;
  for (int attempt = 1; attempt <= kSwapAttempts; ++attempt) {
    const int err = do_rename(tmp.path(), target);
    if (err == 0) {
      tmp.keep();
      sync_dir(dir);
      return;
    }
    if (!swap_error_is_transient(err)) throw_errno(err, "cannot replace " + target + " with its new copy");
    last_error = err;
    do_sleep(kSwapBackoffSeconds * attempt);
  }
  throw_errno(last_error, "cannot replace " + target + " with its new copy");
}

void update_settings_file(const std::string& path, const std::function<void(SettingsDocument&)>& mutate) {
  std::lock_guard lock(SETTINGS_LOCK);
  ReadOutcome current = read_locked(path);
  if (current.kind == ReadKind::unreadable) {
    throw SettingsFileError("the settings file " + path + " cannot be read (" + current.reason +
                            "); it is kept as it is and not overwritten");
  }
  mutate(current.doc);
  write_settings_file(path, current.doc);
}

size_t remove_stale_settings_temp_files(const std::string& path) {
  std::lock_guard lock(SETTINGS_LOCK);
  size_t removed = remove_temp_files_in(parent_dir(path), temp_prefix(base_name(path)));
  // Through a link, writes go beside its target.
  if (is_symlink(path)) {
    if (auto target = resolve(path))
      removed += remove_temp_files_in(parent_dir(*target), temp_prefix(base_name(*target)));
  }
  if (removed > 0) {
    logger()->info("[config] {} fichier(s) temporaire(s) d'une ecriture interrompue supprime(s)", removed);
  }
  return removed;
}

void close_settings_file_to_others(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    (void)::chmod(path.c_str(), st.st_mode & 0700);
  }
}

void _quarantine_settings(const std::string& path) {
  std::lock_guard lock(SETTINGS_LOCK);
  quarantine(path);
}

void set_settings_file_hooks(SettingsFileHooks hooks) {
  std::lock_guard lock(SETTINGS_LOCK);
  g_hooks = std::move(hooks);
}

}  // namespace qh
