#pragma once
// The multistream configuration check: what a destination list requires and
// what it makes impossible, judged from the list alone before going live.
// Answers codes with parameters (the page turns them into sentences). Pure
// functions; never reads a stream key.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qh::multistream_check {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view ERROR = "error";
inline constexpr std::string_view WARN = "warn";
inline constexpr std::string_view INFO = "info";

// Rank of a level: error 0, warn 1, info 2, anything else 9.
int _LEVEL_ORDER(std::string_view level);

// One result of the check; immutable.
class Finding {
 public:
  Finding(std::string code, std::string level, Json params = Json::object())
      : code_(std::move(code)), level_(std::move(level)), params_(std::move(params)) {}
  const std::string& code() const { return code_; }
  const std::string& level() const { return level_; }
  const Json& params() const { return params_; }
  // {"code": ..., "level": ..., "params": {...}}, in that order.
  Json as_dict() const;

 private:
  std::string code_;
  std::string level_;
  Json params_;
};

// A member of a destination entry as text: absent or null is "", a string as
// it is, any other value as its JSON text. Not trimmed.
std::string member_text(const Json& target, std::string_view key);

// A TikTok destination: provider "tiktok" (any case, blanks around), or a URL
// that holds TikTok's web domain.
bool _is_tiktok(const Json& target);
// "passthrough", "horizontal" or "vertical": the member when exactly one of
// them (blanks around ignored), else the default of the destination.
std::string _mode_of(const Json& target);
// The name, else the URL, else the mode (each trimmed), else "?".
std::string _label(const Json& target);

// The findings for a list of destination entries, sorted by level (stable).
std::vector<Finding> analyze(const Json& targets);
// The same findings in their JSON form.
Json analyze_payload(const Json& targets);

}  // namespace qh::multistream_check
