#pragma once
// The refusals of the profile store and of profile activation, which the
// profiles API turns into its answers. A failed settings write is not one of
// them: it passes through as the settings file's own error.
#include <stdexcept>
#include <string>

namespace qh {

class ProfileError : public std::runtime_error {
 public:
  enum class Kind {
    invalid,    // code "too_many", "name_required" or "active"
    not_found,  // no profile has the id
    refused,    // the switch blocker's reason, "streaming"
  };
  ProfileError(Kind kind, std::string code) : std::runtime_error(code), kind(kind), code(std::move(code)) {}
  Kind kind;
  std::string code;
};

}  // namespace qh
