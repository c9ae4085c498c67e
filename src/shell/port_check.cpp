// The web-port check: the probe, the owner of a taken port and the message
// that names it, in the language of the settings.
#include "aio/errors.hpp"
#include "infra/settings_file.hpp"
#include "platform/fd.hpp"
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

// Tests whether the web port can be bound, and words the messages for a port that cannot be used.
// server_failure_message looks up the owner of a taken port and passes it to
// port_conflict_message, while ingest_failure_message finds the holder already in its failure.
// Both word the holder through holder_words. The language is read from the settings file for each
// message, so none of this needs a running controller.
bool is_port_available(int port, const std::string& host) {
  platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Having no socket says nothing about the port, so it is thrown instead of being reported as a
  // taken port.
  if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "probe socket");
  // The HTTP server's acceptor sets SO_REUSEADDR, so the probe does too: it
  // takes no port that anyone listens on, and a port left in TIME_WAIT by a
  // quick restart is free for both.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port must lie within 0 to 65535: the cast keeps the low 16 bits, so 65616 would probe port
  // 80.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a numeric IPv4 address only; a name such as "localhost" gives false, just like a taken
  // port.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  // Binding is enough, without listening. Every failure counts as unavailable, a missing
  // permission included.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Falls back to "en" whenever the file, the key or the value gives no clear answer, so that a
// message can still be shown when the settings are unreadable.
std::string _startup_language() {
  try {
    const SettingsDocument doc = read_settings_file(settings_file_path());
    if (!doc.is_object()) return "en";
    const auto it = doc.find("language");
    if (it == doc.end()) return "en";
    std::string value;
    // Only text can select French. Null, false and 0 become empty, and the JSON form of any other
    // value, such as `true` or `["fr"]`, does not begin with "fr".
    if (it->is_string()) {
      value = it->get<std::string>();
    } else if (it->is_null() || (it->is_boolean() && !it->get<bool>()) || (it->is_number() && *it == 0)) {
      value = "";
    } else {
      value = it->dump();
    }
    // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
    // of accented letters can have as plain char.
    std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The prefix decides, so "fr", "FR-ca" and "Français" all give French.
    return value.starts_with("fr") ? "fr" : "en";
  } catch (...) {
    return "en";
  }
}

namespace {

// The holder of a port in the user's words, in French or in English.
std::string holder_words(std::optional<int> pid, const std::string& name, bool french) {
  // A PID of 0 counts as unknown, like a missing one. A name without a PID is not shown: the
  // holder is then "another program".
  if (!name.empty() && pid && *pid != 0) {
    return french ? fmt::format("«\u00a0{}\u00a0» (PID {})", name, *pid) : fmt::format("\"{}\" (PID {})", name, *pid);
  }
  if (pid && *pid != 0) {
    return french ? fmt::format("le processus de PID {}", *pid) : fmt::format("the process with PID {}", *pid);
  }
  return french ? "un autre programme" : "another program";
}

}  // namespace

std::string port_conflict_message(int port, std::optional<int> pid, const std::string& name) {
  // Read once, so that the holder's words and the sentence around them share one language.
  const bool french = _startup_language() == "fr";
  const std::string holder = holder_words(pid, name, french);
  if (french) {
    return fmt::format(
        "Le port {} est déjà utilisé par {}.\n\nQuillhaven a besoin de ce port pour son interface et ne peut pas en "
        "changer : les adresses de la source navigateur et du dock OBS sont figées.\n\nFermez ce programme, puis "
        "relancez Quillhaven.",
        port, holder);
  }
  return fmt::format(
      "Port {} is already in use by {}.\n\nQuillhaven needs this port for its interface and cannot move it: the OBS "
      "browser source and dock addresses are fixed.\n\nClose that program, then start Quillhaven again.",
      port, holder);
}

std::string server_failure_message(int port, const std::exception_ptr& failure) {
  // Stays in place for a null failure and for an exception that is not a std::exception.
  std::string reason = "unknown error";
  try {
    // Rethrown so that the handlers can sort it by type. The Boost handler has to come first: its
    // exception derives from std::exception, and the general handler would otherwise take it and
    // lose the code.
    if (failure) std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::system::errc::address_in_use) {
      // Looked up after the failure, so the program may have gone by then; with no PID the message
      // names another program.
      const PortOwner owner = find_port_owner(port);
      return port_conflict_message(port, owner.pid, owner.name);
    }
    reason = e.code().message();  // the system's words, without the source location
  } catch (const std::exception& e) {
    reason = aio::describe(e);
  } catch (...) {
  }
  if (_startup_language() == "fr") {
    return fmt::format("Quillhaven n'a pas pu démarrer son serveur sur le port {} : {}.", port, reason);
  }
  return fmt::format("Quillhaven could not start its server on port {}: {}.", port, reason);
}

std::string ingest_failure_message(const IngestUnavailable& failure) {
  const bool french = _startup_language() == "fr";
  // Without a conflict there is no holder to name, so the text gives the recorded reason instead.
  if (!failure.in_use) {
    if (french) {
      return fmt::format(
          "Quillhaven ne peut pas recevoir de flux sur le port {} : {}.\n\nQuillhaven reste ouvert sans recevoir votre "
          "logiciel de diffusion. Quittez Quillhaven, puis relancez-le.",
          failure.port, failure.reason);
    }
    return fmt::format(
        "Quillhaven cannot receive streams on port {}: {}.\n\nQuillhaven stays open without receiving your "
        "broadcasting software. Quit Quillhaven, then start it again.",
        failure.port, failure.reason);
  }
  // Uses the holder recorded with the failure, with no new lookup at this point.
  const std::string holder = holder_words(failure.holder.pid, failure.holder.name, french);
  if (french) {
    return fmt::format(
        "Le port {} est déjà utilisé par {}.\n\nQuillhaven reçoit sur ce port le flux de votre logiciel de diffusion : "
        "tant que ce programme le garde, aucun flux n'arrive à Quillhaven, et votre logiciel de diffusion envoie "
        "peut-être son flux et sa clé de stream à ce programme.\n\nFermez ce programme, puis quittez Quillhaven et "
        "relancez-le.",
        failure.port, holder);
  }
  return fmt::format(
      "Port {} is already in use by {}.\n\nQuillhaven receives your broadcasting software's stream on this port: "
      "while that program holds it, no stream reaches Quillhaven, and your broadcasting software may be sending its "
      "stream and its stream key to that program.\n\nClose that program, then quit Quillhaven and start it again.",
      failure.port, holder);
}

}  // namespace qh::shell
