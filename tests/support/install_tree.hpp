#pragma once
// A root-owned installation tree under a temporary folder that stands for "/"
// (the tests that use it run as root, which may chown):
// <root>/opt/quillhaven/quillhaven, <root>/usr/bin/quillhaven, a stray
// <root>/optx/q/quillhaven and a user's folder <root>/home/user owned by nobody.
//
//   support::InstallTree tree;
//   update::is_all_users_install(tree.at("opt/quillhaven/quillhaven"), tree.root());
#include "support/files.hpp"
#include "support/net.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace qh::support {

inline constexpr uid_t kNobodyUid = 65534;

struct InstallTree {
  TempDir dir;
  std::string root() const { return dir.path(); }
  std::string at(const std::string& rel) const { return root() + "/" + rel; }

  InstallTree() {
    namespace fs = std::filesystem;
    for (const char* folder : {"opt/quillhaven", "usr/bin", "optx/q", "home/user"}) {
      fs::create_directories(at(folder));
    }
    for (const char* exe : {"opt/quillhaven/quillhaven", "usr/bin/quillhaven", "optx/q/quillhaven"}) {
      write_file(at(exe), "#!/bin/sh\n");
    }
    for (const auto& entry : fs::recursive_directory_iterator(root())) ::chmod(entry.path().c_str(), 0755);
    ::chmod(root().c_str(), 0755);
    (void)::chown(at("home/user").c_str(), kNobodyUid, kNobodyUid);
  }
};

// Whether this process may chown files (the ownership cases need it).
inline bool running_as_root() { return ::geteuid() == 0; }

}  // namespace qh::support
