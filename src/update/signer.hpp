#pragma once
// Who signed an update package, and which version it carries; the one verdict
// that both install paths ask before a package is handed to the installer.
//
// A package "Quillhaven-Setup-<version>.deb" comes with a detached CMS
// signature beside it (the same name + ".p7s", DER). The signature must verify
// over the package's bytes, by a certificate with the code-signing usage that
// chains, at the current time, to the publisher root fixed in the build; only
// then is the package's version read with dpkg-deb.
#include "platform/tools.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace qh::update {

// The subject of the publisher's code-signing certificate: "CN=..., O=...,
// L=..., C=...", most specific first (a build may define QH_EXPECTED_SIGNER).
#ifndef QH_EXPECTED_SIGNER
#define QH_EXPECTED_SIGNER "CN=Quillhaven, O=Quillhaven, L=Lyon, C=FR"
#endif
inline constexpr const char* _EXPECTED_SIGNER = QH_EXPECTED_SIGNER;

// The publisher root (PEM), fixed in the build.
extern const char* const PUBLISHER_ROOT_PEM;

// Seconds the version reader may run.
inline constexpr double SIGNER_TIMEOUT = 120.0;

// (certificate subject, package version); absent when the package cannot be
// trusted or examined.
using SignerResult = std::optional<std::pair<std::string, std::string>>;
using Signer = std::function<SignerResult(const std::string& path)>;

class PackageSigner {
 public:
  // The publisher root of the build and the system's dpkg-deb.
  PackageSigner();
  // Tests: another root (PEM text), tool folder and time limit of the reader.
  PackageSigner(std::string root_pem, platform::ToolTable tools, double version_limit_s = SIGNER_TIMEOUT);

  // The signer's subject and the package's version. Never throws, never logs.
  SignerResult operator()(const std::string& path) const;

  // The subject of the certificate whose signature over `path` holds.
  std::optional<std::string> verified_subject(const std::string& path) const;
  // The package's Version field, read by dpkg-deb.
  std::optional<std::string> package_version(const std::string& path) const;

 private:
  std::string root_pem_;
  platform::ToolTable tools_;
  double version_limit_s_;
};

// The one line of a tool's output: lines split at LF, CR LF or CR, trimmed,
// empty ones dropped; absent unless exactly one remains.
std::optional<std::string> single_line(const std::string& output);

// The default signer: PackageSigner{}.
SignerResult package_signer(const std::string& path);

// True when the signer's subject equals _EXPECTED_SIGNER and its version
// equals `expected_version`, both exactly (case-sensitive, no parsing).
bool signature_ok(const std::string& path, const std::string& expected_version,
                  const Signer& signer = package_signer);

}  // namespace qh::update
