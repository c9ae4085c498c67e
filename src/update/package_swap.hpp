#pragma once
// The per-user install of an update package: the package's program folder is
// unpacked beside the installed one, on the same file system, and put in its
// place by two renames. A process that runs from the old folder keeps its
// mapped files.
//
//   update::unpack_and_swap(package, update::app_dir());
#include "platform/tools.hpp"

#include <string>

namespace qh::update {

// The folder of the package that holds the program, and the program's name.
inline constexpr const char* PACKAGE_PROGRAM_DIR = "opt/quillhaven";
inline constexpr const char* PROGRAM_FILE_NAME = "quillhaven";
// Seconds dpkg-deb may take to unpack.
inline constexpr double UNPACK_LIMIT = 120.0;

// Unpacks `package` with dpkg-deb -x into a fresh folder made beside `target`,
// checks that the package's PACKAGE_PROGRAM_DIR holds the executable
// PROGRAM_FILE_NAME, renames `target` aside (when it exists), renames the new
// folder into its place, and removes the old one. Throws std::runtime_error
// with the reason on any failure; `target` is then as it was (a failed second
// rename is undone) and nothing of the attempt is left beside it.
void unpack_and_swap(const std::string& package, const std::string& target, const platform::ToolTable& tools = {},
                     double limit_s = UNPACK_LIMIT);

}  // namespace qh::update
