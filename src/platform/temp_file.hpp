#pragma once
// Private temporary files: made with mkstemp in a folder that only this user
// can enter, never under a fixed name in a shared folder.
#include <string>

namespace qh::platform {

// The user's private temporary folder: $XDG_RUNTIME_DIR when it is a folder of
// this user closed to others, else "quillhaven-<uid>" (mode 0700) in $TMPDIR or
// /tmp, created when missing. Empty when no such folder can be had (one that
// exists but is a link, belongs to someone else or is open to others is refused).
std::string private_temp_folder();

// Creates a temporary file "<prefix>XXXXXX" (mode 0600) in `folder` (default:
// private_temp_folder()) and unlinks it at once, so that it disappears when its
// descriptor is closed. Returns the descriptor, opened for reading and writing,
// or -1 with errno set.
int create_unlinked_temp_file(const std::string& prefix, const std::string& folder = {});

}  // namespace qh::platform
