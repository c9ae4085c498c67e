/*
 * Sorts the enabled destinations into overlapping groups by mode and platform, then derives
 * findings from which groups are empty, filled or hold more than one entry. analyze fetches the
 * domain table once and hands it to the overloads in the unnamed namespace, so a run judges its
 * entries by the same domains; the one-argument overloads fetch it per call. The groups hold
 * pointers into the caller's list, and labels turns them into text before analyze returns, so
 * findings do not depend on that list afterwards.
 */
#include "software/multistream_check.hpp"

#include "infra/text.hpp"
#include "settings/settings_values.hpp"
#include "software/destination_urls.hpp"

#include <algorithm>
#include <array>

namespace qh::multistream_check {

namespace {

constexpr std::array<std::string_view, 3> MODES = {"passthrough", "horizontal", "vertical"};

std::string trimmed(const Json& target, std::string_view key) {
  return std::string(text::trim(member_text(target, key)));
}

Json labels(const std::vector<const Json*>& group) {
  Json out = Json::array();
  for (const Json* target : group) out.push_back(_label(*target));
  return out;
}

bool _is_tiktok(const Json& target, const destination_urls::Domains& d) {
  if (text::ascii_lower(trimmed(target, "provider")) == "tiktok") return true;
  // An empty domain has to be ruled out first: find("") matches at position 0, which would make
  // every URL count as TikTok.
  return !d.tiktok_web.empty() && member_text(target, "url").find(d.tiktok_web) != std::string::npos;
}

std::string _mode_of(const Json& target, const destination_urls::Domains& d) {
  const std::string mode = trimmed(target, "mode");
  // The comparison is case-sensitive after trimming: " vertical " is accepted, while "Vertical"
  // falls through to the defaults below.
  if (std::find(MODES.begin(), MODES.end(), mode) != MODES.end()) return mode;
  // TikTok is tested before Twitch, so an entry with provider "tiktok" and a Twitch URL defaults
  // to vertical.
  if (_is_tiktok(target, d)) return "vertical";
  if (destination_urls::is_twitch_url(member_text(target, "url"), d)) return "passthrough";
  return "horizontal";
}

}  // namespace

int _LEVEL_ORDER(std::string_view level) {
  if (level == ERROR) return 0;
  if (level == WARN) return 1;
  if (level == INFO) return 2;
  return 9;
}

Json Finding::as_dict() const { return Json{{"code", code_}, {"level", level_}, {"params", params_}}; }

std::string member_text(const Json& target, std::string_view key) {
  if (!target.is_object()) return {};
  const auto it = target.find(key);
  if (it == target.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// The temporary that domains() returns lives until the end of the full expression, so the
// reference stays valid during the call.
bool _is_tiktok(const Json& target) { return _is_tiktok(target, *destination_urls::domains()); }

std::string _mode_of(const Json& target) { return _mode_of(target, *destination_urls::domains()); }

std::string _label(const Json& target) {
  for (const char* key : {"name", "url", "mode"}) {
    std::string value = trimmed(target, key);
    if (!value.empty()) return value;
  }
  return "?";
}

std::vector<Finding> analyze(const Json& targets) {
  // Kept in a named variable because d refers into it until the function ends.
  const auto domains = destination_urls::domains();
  const destination_urls::Domains& d = *domains;
  std::vector<const Json*> live, verticals, twitch_dual, other_dual, restream_v, hevc_risk, twitch_any, restream_any;
  if (targets.is_array()) {
    for (const Json& target : targets) {
      if (!target.is_object()) continue;
      // An entry without "enabled" counts as live; only a member that truthy rejects takes it out.
      if (target.contains("enabled") && !settings::truthy(target["enabled"])) continue;
      live.push_back(&target);
    }
  }
  if (live.empty()) return {};
  const std::string restream_suffix = "." + d.restream;
  for (const Json* target : live) {
    const std::string url = member_text(*target, "url");
    const bool twitch = destination_urls::is_twitch_url(url, d);
    const std::string mode = _mode_of(*target, d);
    if (mode == "vertical") {
      verticals.push_back(target);
      // The resolved mode is passed as a literal, since the entry's own member may be blank when
      // vertical came from the default.
      if (destination_urls::is_restream_vertical(url, "vertical", d)) {
        restream_v.push_back(target);
      } else if (!_is_tiktok(*target, d)) {
        // A vertical TikTok entry lands in neither subgroup and is counted in verticals alone.
        hevc_risk.push_back(target);
      }
    } else if (mode == "passthrough") {
      (twitch ? twitch_dual : other_dual).push_back(target);
    }
    // Filled whatever the mode: a Twitch entry set to horizontal is absent from twitch_dual but
    // still holds back vod_track_dropped.
    if (twitch) twitch_any.push_back(target);
    // With no domain the suffix would be just ".", found in nearly any URL, hence the first test.
    if (!d.restream.empty() && url.find(restream_suffix) != std::string::npos) restream_any.push_back(target);
  }

  std::vector<Finding> findings;
  auto names = [](const std::vector<const Json*>& group) { return Json{{"names", labels(group)}}; };
  if (twitch_dual.size() > 1) findings.emplace_back("twitch_dual_twice", std::string(ERROR), names(twitch_dual));
  if (!restream_v.empty() && !twitch_dual.empty()) {
    findings.emplace_back("restream_vertical_vs_twitch_dual", std::string(ERROR),
                          Json{{"restream", labels(restream_v)}, {"twitch", labels(twitch_dual)}});
  }
  if (!other_dual.empty()) findings.emplace_back("passthrough_not_twitch", std::string(WARN), names(other_dual));
  if (!hevc_risk.empty()) findings.emplace_back("vertical_hevc_risk", std::string(WARN), names(hevc_risk));
  if (!twitch_dual.empty()) {
    findings.emplace_back("twitch_dual_needs_multitrack", std::string(INFO), names(twitch_dual));
  }
  // A lone vertical TikTok entry yields vertical_source_dedicated; adding a Twitch passthrough
  // entry yields neither of these two findings.
  if (!restream_v.empty()) {
    findings.emplace_back("vertical_source_must_be_h264_output", std::string(INFO), names(restream_v));
  } else if (!verticals.empty() && twitch_dual.empty()) {
    findings.emplace_back("vertical_source_dedicated", std::string(INFO), names(verticals));
  }
  if (!restream_any.empty() && twitch_any.empty() && restream_v.empty()) {
    findings.emplace_back("vod_track_dropped", std::string(INFO), names(restream_any));
  }
  // Findings of equal rank keep the order in which they were added above, so the output is the
  // same for the same list.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return _LEVEL_ORDER(a.level()) < _LEVEL_ORDER(b.level());
  });
  return findings;
}

Json analyze_payload(const Json& targets) {
  Json out = Json::array();
  for (const Finding& finding : analyze(targets)) out.push_back(finding.as_dict());
  return out;
}

}  // namespace qh::multistream_check
