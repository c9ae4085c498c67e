#pragma once
// The per-user install of an update package: the package's program folder is
// unpacked beside the installed one, on the same file system, and put in its
// place by two renames. A process that runs from the old folder keeps its
// mapped files.
//
// Only a folder that an earlier install made is ever replaced: each install
// leaves in the folder a record of the paths the package brought
// (INSTALL_RECORD_NAME), and a folder without that record, or holding
// anything the record does not name, is refused untouched. Of the old folder
// only the recorded paths are removed.
//
//   if (auto why = update::replace_refusal(folder)) refuse(*why);
//   update::unpack_and_swap(package, folder);
#include "platform/tools.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace qh::update {

// The folder of the package that holds the program, and the program's name.
inline constexpr const char* PACKAGE_PROGRAM_DIR = "opt/quillhaven";
inline constexpr const char* PROGRAM_FILE_NAME = "quillhaven";
// The record of an install, in the installed folder: its first line is
// INSTALL_RECORD_HEADER, then one path per line, relative to the folder,
// folders ending in "/".
inline constexpr const char* INSTALL_RECORD_NAME = ".quillhaven-install";
inline constexpr const char* INSTALL_RECORD_HEADER = "quillhaven-install 1";
// Seconds dpkg-deb may take to unpack.
inline constexpr double UNPACK_LIMIT = 120.0;

// The folder is not an installation made by an install of the package (no
// record, or something the package did not bring): it is not replaced.
class NotAnInstallation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why `folder` may not be replaced by an install, or none: a folder that does
// not exist may be made; an existing one must be a real folder holding a
// readable record and nothing else than the record and the paths it names.
std::optional<std::string> replace_refusal(const std::string& folder);

// Unpacks `package` with dpkg-deb -x into a fresh folder made beside `target`,
// checks that the package's PACKAGE_PROGRAM_DIR holds the executable
// PROGRAM_FILE_NAME, writes the record into it, renames `target` aside (when it
// exists and replace_refusal allows it, asked again once it is aside), renames
// the new folder into its place, and removes the recorded paths of the old one.
// Throws NotAnInstallation when `target` may not be replaced and
// std::runtime_error with the reason on any other failure; `target` is then as
// it was (a failed second rename is undone) and nothing of the attempt is left
// beside it.
void unpack_and_swap(const std::string& package, const std::string& target, const platform::ToolTable& tools = {},
                     double limit_s = UNPACK_LIMIT);

}  // namespace qh::update
