#pragma once
// The update on offer that the controller holds for the UI, and how the
// program is installed.
#include <nlohmann/json.hpp>

#include <string>

namespace qh::update {

// The offer ("version", "installer_url", "sha256", "release_notes",
// "release_notes_fr", "release_notes_en") or a failed install attempt
// ("version", "release_notes" "", "failed_attempt" true). Never changed in
// place: every writer builds a new record and replaces the held one whole.
using PendingUpdate = nlohmann::ordered_json;

// The failed-attempt form: the version as the settings hold it, empty notes,
// and the flag; never an address, a digest or the per-language notes. (The
// offer form is offer_record, update/updater.hpp.)
inline PendingUpdate failed_attempt_record(const nlohmann::ordered_json& version) {
  PendingUpdate record = PendingUpdate::object();
  record["version"] = version;
  record["release_notes"] = "";
  record["failed_attempt"] = true;
  return record;
}

// How the program is installed ("dev" while the desktop shell has not said).
using InstallMode = std::string;

}  // namespace qh::update
