#pragma once
// Sets or unsets environment variables for one scope and puts the old values
// back at its end.
//   support::ScopedEnv env({{"APPDATA", dir.path()}, {"XDG_CONFIG_HOME", std::nullopt}});
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qh::support {

class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  Vars saved_;
};

}  // namespace qh::support
