/*
 * Finds top-level windows by title, reads their map state and asks them to close, over one XCB
 * connection owned by the object. The constructor records whether the connection works; without it
 * the lookups come back empty and a close request does nothing. Replies pass through one helper
 * that frees them and reduces a failed request to an empty pointer.
 */
#include "support/x_windows.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace qh::support {

namespace {

// XCB hands over replies allocated with malloc, so they need free and not delete.
template <typename Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

// The reply to a request; empty when the request failed. Its error is dropped:
// for a window that is gone, that is the whole of the answer.
template <typename Reply, typename Cookie>
Owned<Reply> reply_of(xcb_connection_t* c, Reply* (*get)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                      Cookie cookie) {
  xcb_generic_error_t* error = nullptr;
  Reply* reply = get(c, cookie, &error);
  std::free(error);
  return Owned<Reply>(reply, &std::free);
}

}  // namespace

XWindows::XWindows(const std::string& display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  ok_ = c_ && xcb_connection_has_error(c_) == 0;
  if (ok_) root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

XWindows::~XWindows() {
  // xcb_connect gives an object even when it fails, and that must be released too, hence no test
  // of ok_.
  if (c_) xcb_disconnect(c_);
}

std::vector<uint32_t> XWindows::titled(const std::string& title) {
  std::vector<uint32_t> found;
  if (!ok_) return found;
  const auto tree = reply_of(c_, xcb_query_tree_reply, xcb_query_tree(c_, root_));
  if (!tree) return found;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Every name asked first, then every answer read: one round trip in all.
  std::vector<xcb_get_property_cookie_t> names;
  names.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The length counts 32-bit units, so up to 4096 bytes of the title are read. Any property type
    // is accepted.
    names.push_back(xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024));
  }
  for (int i = 0; i < count; ++i) {
    const auto name = reply_of(c_, xcb_get_property_reply, names[static_cast<size_t>(i)]);
    // A window without the property still gives a reply, with format 0; text has format 8.
    if (!name || name->format != 8) continue;
    const auto* text = static_cast<const char*>(xcb_get_property_value(name.get()));
    const auto length = static_cast<size_t>(xcb_get_property_value_length(name.get()));
    if (std::string(text, length) == title) found.push_back(children[i]);
  }
  return found;
}

std::optional<int> XWindows::map_state(uint32_t window) {
  if (!ok_) return std::nullopt;
  const auto a = reply_of(c_, xcb_get_window_attributes_reply, xcb_get_window_attributes(c_, window));
  if (!a) return std::nullopt;
  return static_cast<int>(a->map_state);
}

uint32_t XWindows::atom(const std::string& name) {
  const auto reply =
      reply_of(c_, xcb_intern_atom_reply, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()));
  return reply ? reply->atom : XCB_ATOM_NONE;
}

// An empty event mask sends the message to the client that created the window. That client may
// take its time or ignore it, so the window can still exist on return.
void XWindows::ask_to_close(uint32_t window) {
  if (!ok_) return;
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked, and waited for: a window gone meanwhile answers with an error we drop.
  std::free(xcb_request_check(c_, xcb_send_event_checked(c_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                                         reinterpret_cast<const char*>(&event))));
}

}  // namespace qh::support
