#pragma once
// Update packages for tests: a small .deb built with dpkg-deb, and a detached
// CMS signature made with the openssl command (both run with argv arrays).
#include <map>
#include <string>

namespace qh::support {

// Builds at `deb_path` a package whose control file carries `version` and
// whose folder opt/quillhaven holds a small program that records its argv
// (in argv.txt beside itself), and `extra` (a path relative to opt/quillhaven
// → its content, folders made as needed). Throws std::runtime_error when
// dpkg-deb fails.
void build_test_package(const std::string& deb_path, const std::string& version,
                        const std::map<std::string, std::string>& extra = {});

// The SHA-256 of `bytes` in lower-case hexadecimal, as a manifest gives it.
std::string sha256_hex(const std::string& bytes);

// Writes the detached DER signature of `file` by `cert`/`key` to `sig_path`.
void sign_file(const std::string& file, const std::string& cert, const std::string& key, const std::string& sig_path);

}  // namespace qh::support
