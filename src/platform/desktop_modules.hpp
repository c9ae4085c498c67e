#pragma once
// The desktop facilities, each in a shared module of its own beside the real
// executable, loaded at run time: the window module (GTK 3, WebKitGTK) and the
// tray module (the StatusNotifier item and GdkPixbuf). The core program links
// neither toolkit, so a machine without them still runs the server, and the
// updater jobs never load them.
//
//   auto window = qh::platform::load_window_module(qh::platform::module_dir());
//   if (window) window->message_box("Quillhaven", text, true);
//
// Loading happens on the main thread, before any other thread exists.
#include <optional>
#include <string>

// The modules' C entry points (names looked up with dlsym).
extern "C" {
// Sets the program's desktop identity (name "quillhaven", class "Quillhaven")
// and opens the display; 1 when GTK is ready, 0 otherwise.
using qh_window_open_fn = int (*)();
// A modal message dialog with one OK button; `error_icon` 1 for the error
// icon, 0 for the information icon. Returns when the user has closed it: 0
// when shown, -1 when it could not be.
using qh_window_message_box_fn = int (*)(const char* title, const char* text, int error_icon);
// From any thread: every open message box returns as if the user had closed
// it, and from now on a message box returns 0 at once without showing (the
// program is ending; nothing may wait for the user).
using qh_window_end_message_boxes_fn = void (*)();
// The work area of the primary monitor (else the first): 1 and the size, or 0.
using qh_window_work_area_fn = int (*)(int* width, int* height);
// Brings a GtkWindow forward (see platform/foreground.hpp); `token` may be null.
using qh_window_force_foreground_fn = void (*)(void* gtk_window, const char* token);
// The shell's callbacks for the desktop window: `on_close` gives 1 to let the
// window close; `on_external` gets a link that leaves the local UI.
struct qh_window_callbacks {
  void* ctx;
  int (*on_close)(void* ctx);
  void (*on_loaded)(void* ctx);
  void (*on_external)(void* ctx, const char* url);
};
// The page's script bridge, for the windows made after qh_window_set_bridge:
// the local page's top frame finds `global` with one asynchronous function
// per name of `operations`. Each call reaches `on_call` on the UI thread with
// the operation's name and the JSON text of its argument list; `answer` must
// then be called once, from any thread, with `reply`: ok 1 and the result as
// JSON text, or ok 0 and the error's message. The strings are copied; `ctx`
// must outlive the window.
using qh_window_answer_fn = void (*)(void* reply, int ok, const char* text);
struct qh_window_bridge {
  void* ctx;
  const char* global;
  const char* const* operations;
  int operation_count;
  void (*on_call)(void* ctx, const char* operation, const char* arguments, void* reply, qh_window_answer_fn answer);
};
using qh_window_set_bridge_fn = void (*)(const qh_window_bridge* bridge);
// The tray module: 1 when its libraries are usable.
using qh_tray_open_fn = int (*)();
}

namespace qh::platform {

inline constexpr const char* WINDOW_MODULE_FILE = "quillhaven-window.so";
inline constexpr const char* TRAY_MODULE_FILE = "quillhaven-tray.so";

// The folder of the real executable (/proc/self/exe, links resolved). Throws
// std::system_error when it cannot be read.
std::string module_dir();

// The module's other entry points, looked up by name: null when missing.
void* module_symbol(void* handle, const char* name);

struct WindowModule {
  void* handle = nullptr;
  void* symbol(const char* name) const { return module_symbol(handle, name); }
  qh_window_message_box_fn message_box_fn = nullptr;
  qh_window_end_message_boxes_fn end_message_boxes_fn = nullptr;
  qh_window_work_area_fn work_area_fn = nullptr;
  qh_window_force_foreground_fn force_foreground_fn = nullptr;

  // 0 when shown, -1 when not.
  int message_box(const std::string& title, const std::string& text, bool error_icon) const {
    return message_box_fn(title.c_str(), text.c_str(), error_icon ? 1 : 0);
  }
  void end_message_boxes() const { end_message_boxes_fn(); }
};

struct TrayModule {
  void* handle = nullptr;
  void* symbol(const char* name) const { return module_symbol(handle, name); }
  qh_tray_open_fn open_fn = nullptr;
};

// The window facility: `dir`/WINDOW_MODULE_FILE loaded and a display opened.
// Absent when the module is missing or cannot be loaded, or when no display
// opens (neither DISPLAY nor WAYLAND_DISPLAY, or a server that does not
// answer). Never fails. Loaded once per process: a later call gives the first
// call's answer.
std::optional<WindowModule> load_window_module(const std::string& dir);

// Why load_window_module gave no module (`loaded` when it gave one, and before
// it ran).
enum class WindowModuleAbsence { loaded, no_display, module_unusable, display_refused };
WindowModuleAbsence window_module_absence();

// The tray and image facilities together: absent when the module is missing
// or cannot be loaded. Never fails.
std::optional<TrayModule> load_tray_module(const std::string& dir);

}  // namespace qh::platform
