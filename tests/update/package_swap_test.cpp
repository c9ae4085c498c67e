// The per-user install of a package: unpacked with the real dpkg-deb beside
// the program's folder, checked, and swapped in by renaming; every refusal
// leaves the folder as it was and nothing beside it.
#include "update/package_swap.hpp"

#include "support/files.hpp"
#include "support/net.hpp"
#include "support/test_package.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

namespace qh::update {
namespace {

namespace fs = std::filesystem;

// Every file under `folder` (relative path → content; a symlink as "-> target").
std::map<std::string, std::string> tree(const std::string& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = support::read_file(e.path().string()).value_or("");
    }
  }
  return out;
}

// A package whose opt/quillhaven is made by `fill` in its root.
std::string build_package(const support::TempDir& dir, const std::string& name,
                          const std::function<void(const std::string& program_dir)>& fill) {
  const std::string root = dir.file(name + "-root");
  fs::create_directories(root + "/DEBIAN");
  fs::create_directories(root + "/opt/quillhaven");
  support::write_file(root + "/DEBIAN/control",
                      "Package: quillhaven\nVersion: 4.2.13\nArchitecture: all\nMaintainer: Q <q@quillhaven.invalid>\n"
                      "Description: test\n");
  ::chmod((root + "/DEBIAN").c_str(), 0755);
  fill(root + "/opt/quillhaven");
  const std::string deb = dir.file(name + ".deb");
  std::string out;
  EXPECT_EQ(support::run_command({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, deb}, &out), 0) << out;
  return deb;
}

TEST(PackageSwap, TheNewFolderTakesThePlaceOfTheOldOrNothingChanges) {
  support::TempDir packages;
  const std::string good = packages.file("good.deb");
  support::build_test_package(good, "4.2.13");
  const std::string garbage = packages.file("garbage.deb");
  support::write_file(garbage, "not a package");
  const std::string linked = build_package(packages, "linked", [](const std::string& d) {
    support::write_file(d + "/real", "#!/bin/sh\n");
    ::chmod((d + "/real").c_str(), 0755);
    fs::create_symlink("real", d + "/quillhaven");
  });
  const std::string not_executable = build_package(packages, "plain", [](const std::string& d) {
    support::write_file(d + "/quillhaven", "#!/bin/sh\n");
    ::chmod((d + "/quillhaven").c_str(), 0644);
  });
  const std::string empty = build_package(packages, "empty", [](const std::string&) {});

  struct Case {
    const char* name;
    std::string package;
    bool folder_exists;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"over the old folder", good, true, true},
      {"a first install", good, false, true},
      {"not a package", garbage, true, false},
      {"the program is a symlink", linked, true, false},
      {"the program cannot run", not_executable, true, false},
      {"no program", empty, true, false},
      {"no program, first install", empty, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string target = dir.file("share/app");
    if (c.folder_exists) {
      fs::create_directories(target + "/lib");
      support::write_file(target + "/quillhaven", "old program");
      support::write_file(target + "/lib/old.so", "old library");
    }
    const auto before = tree(target);
    if (c.installs) {
      unpack_and_swap(c.package, target);
      const auto after = tree(target);
      EXPECT_EQ(after.size(), 1u);
      EXPECT_NE(after.at("quillhaven").find("argv.txt"), std::string::npos);
      struct stat st {};
      ASSERT_EQ(::stat((target + "/quillhaven").c_str(), &st), 0);
      EXPECT_TRUE(st.st_mode & S_IXUSR);
    } else {
      EXPECT_THROW(unpack_and_swap(c.package, target), std::runtime_error);
      EXPECT_EQ(tree(target), before);
      EXPECT_EQ(fs::exists(target), c.folder_exists);
    }
    // Nothing of the attempt is left beside the folder.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir.file("share"))) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, (c.installs || c.folder_exists) ? std::vector<std::string>{"app"} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qh::update
