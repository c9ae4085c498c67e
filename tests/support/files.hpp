#pragma once
// Small file helpers for tests: whole-file reads and writes, permission bits.
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace qh::support {

// The file's bytes, or nothing when it cannot be opened.
inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's content with `bytes` (created with the process's umask).
inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The permission bits (07777) of `path`, or -1 when it cannot be reached.
inline int mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qh::support
