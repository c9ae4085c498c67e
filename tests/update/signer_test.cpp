// The package signer over real packages and signatures made by the test CA,
// the version reader's output rules and limit, and the one verdict.
#include "update/signer.hpp"

#include "support/files.hpp"
#include "support/net.hpp"
#include "support/test_ca.hpp"
#include "support/test_package.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace qh::update {
namespace {

// The offset counts back from the last byte, so 0 is the last one and 10 in a file of 50 bytes
// changes index 39. XOR with 1 is sure to alter the byte and leaves the size as it was. The file
// must exist and hold more bytes than the offset.
void flip_byte(const std::string& path, size_t offset_from_end) {
  std::string bytes = *support::read_file(path);
  bytes[bytes.size() - 1 - offset_from_end] ^= 0x01;
  support::write_file(path, bytes);
}

TEST(PackageSigner, TableOfFixtures) {
  support::TestCa ca;
  const support::CodeSigningCerts& certs = ca.code_signing();
  support::TempDir dir;
  const PackageSigner signer(ca.ca_pem(), platform::ToolTable{});
  const std::string other_package = dir.file("other.deb");
  support::build_test_package(other_package, "4.2.14");

  struct Case {
    std::string name;
    std::string file_name = "Quillhaven-Setup-4.2.13.deb";
    support::CertAndKey by;
    // Runs after the package is built and signed, so it spoils a pair that was good until then. An
    // empty function leaves the pair as signed.
    std::function<void(const std::string& pkg)> change = {};
    // A case that does not set this expects a refusal.
    bool ok = false;
  };
  const std::vector<Case> cases{
      {.name = "signed by the code-signing certificate", .by = certs.signer, .ok = true},
      {.name = "a flipped byte in the package",
       .by = certs.signer,
       .change = [](const std::string& pkg) { flip_byte(pkg, 100); }},
      {.name = "a flipped byte in the signature",
       .by = certs.signer,
       .change = [](const std::string& pkg) { flip_byte(pkg + ".p7s", 10); }},
      {.name = "the signature missing",
       .by = certs.signer,
       .change = [](const std::string& pkg) { std::filesystem::remove(pkg + ".p7s"); }},
      {.name = "signed by the second CA's certificate", .by = certs.other_ca_signer},
      {.name = "signed by a certificate without code signing", .by = certs.without_usage},
      {.name = "signed by an expired certificate", .by = certs.expired},
      {.name = "a signature over another package",
       .by = certs.signer,
       .change =
           [&](const std::string& pkg) {
             // Replaces the right signature with one by the same accepted certificate over the
             // 4.2.14 package. The certificate is therefore not the reason for the refusal; the
             // signed bytes are.
             support::sign_file(other_package, certs.signer.cert, certs.signer.key, pkg + ".p7s");
           }},
      {.name = "a path with a blank, quotes, a dollar and accents",
       .file_name = "Mise à jour \"4\" 'x' $HOME;.deb",
       .by = certs.signer,
       .ok = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = dir.file(c.file_name);
    // Cases share one folder and mostly one file name, so package and signature are made anew each
    // time; otherwise the damage of one case would reach the next.
    support::build_test_package(pkg, "4.2.13");
    support::sign_file(pkg, c.by.cert, c.by.key, pkg + ".p7s");
    if (c.change) c.change(pkg);
    const SignerResult got = signer(pkg);
    if (c.ok) {
      // Stops the test before the result is dereferenced, since a refusal is an empty optional.
      ASSERT_TRUE(got);
      EXPECT_EQ(got->first, "CN=Quillhaven, O=Quillhaven, L=Lyon, C=FR");
      // Together with the literal above, this pins the text of the constant itself: changing one
      // without the other fails here.
      EXPECT_EQ(got->first, _EXPECTED_SIGNER);
      EXPECT_EQ(got->second, "4.2.13");
      EXPECT_TRUE(signature_ok(pkg, "4.2.13", signer));
    } else {
      EXPECT_FALSE(got);
      EXPECT_FALSE(signature_ok(pkg, "4.2.13", signer));
    }
  }

  // The build's own root knows none of the test certificates.
  const std::string pkg = dir.file("Quillhaven-Setup-4.2.13.deb");
  // The last case under this name left a signature over another package, so a good pair is needed
  // again. The check with the test CA's signer then shows that the two refusals after it come from
  // the root and not from the files.
  support::build_test_package(pkg, "4.2.13");
  support::sign_file(pkg, certs.signer.cert, certs.signer.key, pkg + ".p7s");
  EXPECT_TRUE(signer(pkg));
  EXPECT_FALSE(package_signer(pkg));
  EXPECT_FALSE(signature_ok(pkg, "4.2.13"));
  // A signature file over its bound is not read.
  support::write_file(pkg + ".p7s", std::string(64 * 1024 + 1, '\0'));
  EXPECT_FALSE(signer(pkg));
}

TEST(SignatureOk, ExactComparisons) {
  const std::string subject = _EXPECTED_SIGNER;
  // Wraps a fixed answer as a signer that ignores its path, so signature_ok is tested on its
  // comparison alone, with no package on disk.
  auto gives = [](SignerResult r) { return [r](const std::string&) { return r; }; };
  struct Case {
    std::string name;
    SignerResult found;
    bool ok;
  };
  std::string lower = subject;
  lower[0] = 'c';
  std::string no_blank = subject;
  // Removes the blank after the first comma and leaves the later ones: "CN=Quillhaven, O=" becomes
  // "CN=Quillhaven,O=".
  no_blank.erase(no_blank.find(", ") + 1, 1);
  for (const Case& c : std::vector<Case>{
           {"the exact pair", std::make_pair(subject, std::string("4.2.13")), true},
           {"the subject in another case", std::make_pair(lower, std::string("4.2.13")), false},
           {"no blank after a comma", std::make_pair(no_blank, std::string("4.2.13")), false},
           {"a Debian revision", std::make_pair(subject, std::string("4.2.13-1")), false},
           {"a fourth number", std::make_pair(subject, std::string("4.2.13.0")), false},
           {"absent", std::nullopt, false},
       }) {
    EXPECT_EQ(signature_ok("/any", "4.2.13", gives(c.found)), c.ok) << c.name;
  }
}

// Exactly one non-empty line must be left after trimming. A lone CR ends a line just as LF does,
// so "4.2.13\r4.2.14" counts as two lines and gives nothing, while blank lines around a single
// value are dropped.
TEST(SingleLine, TrimmedNonEmptyLines) {
  EXPECT_EQ(single_line("4.2.13\n"), "4.2.13");
  EXPECT_EQ(single_line("\r\n  4.2.13 \r\n\r\n"), "4.2.13");
  EXPECT_EQ(single_line("\r4.2.13\r"), "4.2.13");
  EXPECT_EQ(single_line(""), std::nullopt);
  EXPECT_EQ(single_line(" \n\t\n"), std::nullopt);
  EXPECT_EQ(single_line("4.2.13\n4.2.14\n"), std::nullopt);
  EXPECT_EQ(single_line("4.2.13\r4.2.14"), std::nullopt);
}

// The version reader through a stand-in dpkg-deb in a tool folder.
class VersionReaderTest : public ::testing::Test {
 protected:
  support::TempDir tools_;
  support::TempDir work_;

  // Each call overwrites the previous script under the same name, so the signer made once at the
  // start of the test meets a new reader each time. The execute bits are needed for it to be run
  // as a program.
  void tool(const std::string& script) {
    const std::string path = tools_.file("dpkg-deb");
    support::write_file(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
  }
};

TEST_F(VersionReaderTest, OutputRulesAndTimeLimit) {
  const PackageSigner signer("", platform::ToolTable(tools_.path()), 0.5);
  // The doubled backslashes reach the shell as \r and \n, and its printf turns them into a blank
  // line followed by the version.
  tool("printf '\\r\\n4.2.13\\r\\n'\n");
  EXPECT_EQ(signer.package_version("/any"), "4.2.13");
  tool("printf '4.2.13\\n4.2.14\\n'\n");
  EXPECT_EQ(signer.package_version("/any"), std::nullopt);
  tool("echo \"$1|$2|$3|$#|$PATH|$HOME\"\n");
  // The path with a blank arrives as one argument out of three, so no shell has split it. PATH is
  // a fixed list and HOME is empty, whatever the test's own environment holds.
  EXPECT_EQ(signer.package_version("/a path/x.deb"), "--field|/a path/x.deb|Version|3|/usr/sbin:/usr/bin:/sbin:/bin|");

  // A reader that hangs is killed with its group after the limit.
  const std::string pid_file = work_.file("pid");
  // The script starts a child and waits for it, and the file holds the child's id, not the
  // script's. Killing the script alone would leave that sleep running.
  tool("sleep 300 & echo $! > '" + pid_file + "'\nwait\n");
  EXPECT_EQ(signer.package_version("/any"), std::nullopt);
  const int pid = std::stoi(*support::read_file(pid_file));
  bool gone = false;
  // The kill may take effect a little later, so this polls up to 200 times with 10 ms between,
  // about two seconds.
  for (int i = 0; i < 200 && !gone; ++i) {
    auto stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
    // In this file the state letter follows the command name in parentheses, so ") Z" is a zombie:
    // dead but not yet reaped, which counts as gone.
    gone = !stat || stat->find(") Z") != std::string::npos;
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone);

  // No reader at all.
  std::filesystem::remove(tools_.file("dpkg-deb"));
  EXPECT_EQ(signer.package_version("/any"), std::nullopt);
}

}  // namespace
}  // namespace qh::update
