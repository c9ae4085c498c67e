#pragma once
// Protected values: how a secret of the settings file is stored.
//
// A protected value is "dpapi:" (lower case) followed by the standard Base64 of
// a blob of the process's data-protection layer. Any other non-empty text in a
// secret's place is that secret in clear text; the empty text means no secret.
//
//   auto stored = qh::crypto::protect("live_123");     // "dpapi:AQ..." or nullopt
//   auto secret = qh::crypto::unprotect(*stored);      // "live_123" or nullopt
//
// Nothing here throws: a failure becomes an absent result and a log line on the
// logger "crypto". No log line ever holds a secret or a protected value.
#include "platform/data_protection.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qh::crypto {

inline constexpr std::string_view DPAPI_PREFIX = "dpapi:";

// Whether the data-protection layer can be used in this process. The layer is
// probed once, on the first call; when it cannot be used, one WARNING says so
// and the answer stays false for the life of the process.
bool is_available();

// "dpapi:" + Base64 of the protected UTF-8 bytes of `plaintext`; absent for an
// absent or empty text, when the layer is unavailable (no log line here), or
// when protection fails (ERROR "DPAPI protect() failed: ..."). A text that
// already begins with "dpapi:" is protected like any other.
std::optional<std::string> protect(const std::optional<std::string>& plaintext);

// The secret held by a stored value: absent for an absent or empty value; the
// value itself when it does not begin with "dpapi:" (case counts); otherwise
// the decrypted text, or absent with an ERROR when the layer is unavailable or
// the value cannot be decoded, decrypted or read as UTF-8.
std::optional<std::string> unprotect(const std::optional<std::string>& value);

// Test seam: puts `layer` in place of the process's layer (nullptr restores
// the default one) and forgets the probe's result and the warning flag, so the
// next is_available() probes again. Call it while no other thread uses this unit.
void set_layer(std::shared_ptr<platform::DataProtection> layer);

}  // namespace qh::crypto
