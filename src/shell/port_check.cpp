// The web-port check: the probe, the owner of a taken port and the message
// that names it, in the language of the settings.
#include "infra/settings_file.hpp"
#include "platform/fd.hpp"
#include "platform/process_list.hpp"
#include "platform/tcp_listeners.hpp"
#include "shell/desktop_app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <system_error>

namespace qh::shell {

bool is_port_available(int port, const std::string& host) {
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "probe socket");
  // The HTTP server's acceptor sets SO_REUSEADDR, so the probe does too: it
  // takes no port that anyone listens on, and a port left in TIME_WAIT by a
  // quick restart is free for both.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::optional<int> _tcp_listener_pid(int port) { return platform::tcp_listener_pid(port); }

std::string _process_name(int pid) {
  try {
    return platform::process_exe_name(pid);
  } catch (...) {
    return "";
  }
}

PortOwner find_port_owner(int port) {
  const auto pid = _tcp_listener_pid(port);
  if (!pid) return {};
  return {pid, _process_name(*pid)};
}

std::string _startup_language() {
  try {
    const SettingsDocument doc = read_settings_file(settings_file_path());
    if (!doc.is_object()) return "en";
    const auto it = doc.find("language");
    if (it == doc.end()) return "en";
    std::string value;
    if (it->is_string()) {
      value = it->get<std::string>();
    } else if (it->is_null() || (it->is_boolean() && !it->get<bool>()) || (it->is_number() && *it == 0)) {
      value = "";
    } else {
      value = it->dump();
    }
    std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return value.starts_with("fr") ? "fr" : "en";
  } catch (...) {
    return "en";
  }
}

std::string port_conflict_message(int port, std::optional<int> pid, const std::string& name) {
  std::string fr;
  std::string en;
  if (!name.empty() && pid && *pid != 0) {
    fr = fmt::format("«\u00a0{}\u00a0» (PID {})", name, *pid);
    en = fmt::format("\"{}\" (PID {})", name, *pid);
  } else if (pid && *pid != 0) {
    fr = fmt::format("le processus de PID {}", *pid);
    en = fmt::format("the process with PID {}", *pid);
  } else {
    fr = "un autre programme";
    en = "another program";
  }
  if (_startup_language() == "fr") {
    return fmt::format(
        "Le port {} est déjà utilisé par {}.\n\nQuillhaven a besoin de ce port pour son interface et ne peut pas en "
        "changer : les adresses de la source navigateur et du dock OBS sont figées.\n\nFermez ce programme, puis "
        "relancez Quillhaven.",
        port, fr);
  }
  return fmt::format(
      "Port {} is already in use by {}.\n\nQuillhaven needs this port for its interface and cannot move it: the OBS "
      "browser source and dock addresses are fixed.\n\nClose that program, then start Quillhaven again.",
      port, en);
}

std::string server_failure_message(int port, const std::exception_ptr& failure) {
  std::string reason = "unknown error";
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::system::errc::address_in_use) {
      const PortOwner owner = find_port_owner(port);
      return port_conflict_message(port, owner.pid, owner.name);
    }
    reason = e.code().message();  // the system's words, without the source location
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
  }
  if (_startup_language() == "fr") {
    return fmt::format("Quillhaven n'a pas pu démarrer son serveur sur le port {} : {}.", port, reason);
  }
  return fmt::format("Quillhaven could not start its server on port {}: {}.", port, reason);
}

}  // namespace qh::shell
