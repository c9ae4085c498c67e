// The per-user install of a package: unpacked with the real dpkg-deb beside
// the program's folder, checked, and swapped in by renaming, over a folder an
// earlier install made and nothing else; every refusal leaves the folder as
// it was and nothing beside it.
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
  // A missing folder and an empty one both give an empty map, so callers that care about the
  // difference must ask fs::exists as well.
  if (!fs::exists(folder, ec)) return out;
  // A plain file at the path is recorded under ".", which lets the same before-and-after
  // comparison cover it.
  if (!fs::is_directory(folder, ec)) return {{".", support::read_file(folder).value_or("")}};
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    // Links are tested first because is_regular_file follows them and would record the target's
    // content instead. Folders get no entry of their own.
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
  // The staging folder is named after the package, so packages built in the same directory need
  // different names.
  const std::string root = dir.file(name + "-root");
  fs::create_directories(root + "/DEBIAN");
  fs::create_directories(root + "/opt/quillhaven");
  // dpkg-deb needs a control file and rejects a DEBIAN folder with unsuitable permissions, so the
  // mode is set explicitly instead of being left to the umask.
  support::write_file(root + "/DEBIAN/control",
                      "Package: quillhaven\nVersion: 4.2.13\nArchitecture: all\nMaintainer: Q <q@quillhaven.invalid>\n"
                      "Description: test\n");
  ::chmod((root + "/DEBIAN").c_str(), 0755);
  fill(root + "/opt/quillhaven");
  const std::string deb = dir.file(name + ".deb");
  std::string out;
  // --root-owner-group records root as the owner without the test having to run as root. The
  // tool's output is shown if the build fails.
  EXPECT_EQ(support::run_command({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, deb}, &out), 0) << out;
  return deb;
}

// The names beside `folder`.
std::vector<std::string> beside(const std::string& folder) {
  std::vector<std::string> out;
  // The list includes `folder` itself and comes in no particular order. Iterating throws if the
  // parent is missing, so callers make sure it exists.
  for (const auto& e : fs::directory_iterator(fs::path(folder).parent_path())) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// An earlier install at `target`: an older package with a library of its own.
void install_earlier(const support::TempDir& packages, const std::string& target) {
  const std::string old = packages.file("old.deb");
  // Built once for each `packages` directory and reused by later rows. lib/old.so is not in the
  // newer package, so a swap can be told apart from files merely copied over the old ones.
  if (!fs::exists(old)) support::build_test_package(old, "4.2.12", {{"lib/old.so", "old library"}});
  // Installing through the real function leaves a genuine install record, which a later swap
  // requires.
  unpack_and_swap(old, target);
}

TEST(PackageSwap, TheNewFolderTakesThePlaceOfTheOldOrNothingChanges) {
  support::TempDir packages;
  const std::string good = packages.file("good.deb");
  support::build_test_package(good, "4.2.13");
  const std::string garbage = packages.file("garbage.deb");
  support::write_file(garbage, "not a package");
  // The link points to a file that can run, so a check that followed it would accept the package;
  // the link itself has to be the reason for refusal.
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
  // The program is fine here, but the package carries its own record claiming photos/. If that
  // were accepted, a folder the user made later could pass for part of the install.
  const std::string own_record = build_package(packages, "record", [](const std::string& d) {
    support::write_file(d + "/quillhaven", "#!/bin/sh\n");
    ::chmod((d + "/quillhaven").c_str(), 0755);
    support::write_file(d + "/" + INSTALL_RECORD_NAME, std::string(INSTALL_RECORD_HEADER) + "\nphotos/\n");
  });

  struct Case {
    const char* name;
    std::string package;
    bool folder_exists;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"over an earlier install", good, true, true},
      {"a first install", good, false, true},
      {"not a package", garbage, true, false},
      {"the program is a symlink", linked, true, false},
      {"the program cannot run", not_executable, true, false},
      {"no program", empty, true, false},
      {"no program, first install", empty, false, false},
      {"a package that brings a record", own_record, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    // "share" is not created here, so a first install has to make the parent folder itself.
    const std::string target = dir.file("share/app");
    if (c.folder_exists) install_earlier(packages, target);
    const auto before = tree(target);
    if (c.installs) {
      unpack_and_swap(c.package, target);
      const auto after = tree(target);
      // Exactly the program and the record; a leftover lib/old.so would make it three.
      EXPECT_EQ(after.size(), 2u);
      EXPECT_NE(after.at("quillhaven").find("argv.txt"), std::string::npos);
      // The record is the header followed by one path per line, and it does not list itself.
      EXPECT_EQ(after.at(INSTALL_RECORD_NAME), std::string(INSTALL_RECORD_HEADER) + "\nquillhaven\n");
      // tree() leaves folders out, so an empty lib would slip past the count above.
      EXPECT_FALSE(fs::exists(target + "/lib"));
      struct stat st {};
      ASSERT_EQ(::stat((target + "/quillhaven").c_str(), &st), 0);
      EXPECT_TRUE(st.st_mode & S_IXUSR);
      // The new folder must count as an earlier install in its turn, or the next update would be
      // refused.
      EXPECT_EQ(replace_refusal(target), std::nullopt);
    } else {
      EXPECT_THROW(unpack_and_swap(c.package, target), std::runtime_error);
      EXPECT_EQ(tree(target), before);
      // Catches a refused first install that leaves an empty folder behind, which the tree
      // comparison cannot see.
      EXPECT_EQ(fs::exists(target), c.folder_exists);
    }
    // Nothing of the attempt is left beside the folder.
    fs::create_directories(dir.file("share"));
    // Any unpacked copy or set-aside old folder would show up as an extra name. After a refused
    // first install the list must be empty.
    EXPECT_EQ(beside(target),
              (c.installs || c.folder_exists) ? std::vector<std::string>{"app"} : std::vector<std::string>{});
  }
}

// A folder the user shares with the program (the desktop, ~/bin) holds files
// no update brought: it is never swapped, and nothing in it is touched.
TEST(PackageSwap, OnlyAFolderAnEarlierInstallMadeIsReplaced) {
  support::TempDir packages;
  const std::string good = packages.file("good.deb");
  support::build_test_package(good, "4.2.13");
  // The folder has a program of the right name but no record, so the name alone must not make it
  // replaceable.
  const auto program_beside_files = [](const std::string& target) {
    fs::create_directories(target + "/photos");
    support::write_file(target + "/quillhaven", "#!/bin/sh\n");
    support::write_file(target + "/photos/a.jpg", "a photo");
    support::write_file(target + "/thesis.odt", "a thesis");
  };
  struct Case {
    const char* name;
    std::function<void(const support::TempDir&, const std::string&)> make;
    std::string reason;  // part of the refusal
  };
  const std::vector<Case> cases = {
      {"a shared folder, no record", [&](const auto&, const std::string& t) { program_beside_files(t); },
       "holds no record of an install"},
      {"a record that is a symlink",
       [&](const auto& d, const std::string& t) {
         install_earlier(packages, t);
         // The record moves out of the folder and is linked back, so its content still reads
         // correctly through the link; it must be refused for being a link. It goes to the top of
         // `dir`, away from the names listed beside the target.
         fs::rename(t + "/" + INSTALL_RECORD_NAME, d.file("record"));
         fs::create_symlink(d.file("record"), t + "/" + INSTALL_RECORD_NAME);
       },
       "holds no record of an install"},
      {"an install with a file of the user's",
       [&](const auto&, const std::string& t) {
         install_earlier(packages, t);
         support::write_file(t + "/thesis.odt", "a thesis");
       },
       "holds thesis.odt, which no update brought"},
      {"an install with a folder of the user's",
       [&](const auto&, const std::string& t) {
         install_earlier(packages, t);
         // lib came with the earlier package, so the search has to go inside installed folders
         // too. The new folder is empty and still counts; the slash at the end of its name in the
         // message marks it as a folder.
         fs::create_directories(t + "/lib/photos");
       },
       "holds lib/photos/, which no update brought"},
      {"a file where the folder was",
       [&](const auto&, const std::string& t) {
         fs::create_directories(fs::path(t).parent_path());
         support::write_file(t, "a file");
       },
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string target = dir.file("home/Desktop");
    c.make(dir, target);
    const auto before = tree(target);
    // Asking for the refusal comes first and must change nothing either, since the comparison with
    // `before` follows both calls.
    const auto refusal = replace_refusal(target);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_NE(refusal->find(c.reason), std::string::npos) << *refusal;
    // The package is a good one that installs in the test above, so only the state of the folder
    // can cause this exception.
    EXPECT_THROW(unpack_and_swap(good, target), NotAnInstallation);
    EXPECT_EQ(tree(target), before);
    EXPECT_EQ(beside(target), std::vector<std::string>{"Desktop"});
  }
}

}  // namespace
}  // namespace qh::update
