/*
 * Lays out a package tree in a temporary folder and has dpkg-deb pack it, signs files through the
 * openssl command, and hashes bytes in process with libcrypto. Both commands go through one helper
 * that turns a non-zero exit into an exception naming the tool.
 */
#include "support/test_package.hpp"

#include "support/net.hpp"

#include <openssl/sha.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace qh::support {

namespace {
void must(const std::vector<std::string>& argv) {
  std::string out;
  if (run_command(argv, &out) != 0) throw std::runtime_error(argv[0] + " failed: " + out);
}
}  // namespace

void build_test_package(const std::string& deb_path, const std::string& version,
                        const std::map<std::string, std::string>& extra) {
  TempDir work;
  const std::string root = work.file("root");
  std::filesystem::create_directories(root + "/DEBIAN");
  std::filesystem::create_directories(root + "/opt/quillhaven");
  {
    // The inner block closes the stream, so the control file is complete on disk before dpkg-deb
    // reads it.
    std::ofstream control(root + "/DEBIAN/control");
    control << "Package: quillhaven\nVersion: " << version
            << "\nArchitecture: all\nMaintainer: Quillhaven <dev@quillhaven.invalid>\n"
               "Description: Quillhaven test package\n";
  }
  const std::string program = root + "/opt/quillhaven/quillhaven";
  {
    std::ofstream f(program);
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/argv.txt\"\n";
  }
  // Written after the program, so an entry named "quillhaven" replaces its text and still gets the
  // 0755 mode below.
  for (const auto& [rel, content] : extra) {
    const std::filesystem::path file = std::filesystem::path(root) / "opt/quillhaven" / rel;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
  }
  ::chmod((root + "/DEBIAN").c_str(), 0755);
  ::chmod(program.c_str(), 0755);
  must({"dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root, deb_path});
}

void sign_file(const std::string& file, const std::string& cert, const std::string& key, const std::string& sig_path) {
  // -binary keeps openssl from rewriting line endings, so the signature covers the file's exact
  // bytes.
  must({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-outform", "DER", "-nosmimecap", "-in", file, "-signer",
        cert, "-inkey", key, "-out", sig_path});
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  std::string hex;
  for (unsigned char c : d) {
    static const char* const k = "0123456789abcdef";
    // High four bits first: 0xAF gives index 10, 'a', then 15, 'f'.
    hex += k[c >> 4];
    hex += k[c & 15];
  }
  return hex;
}

}  // namespace qh::support
