// Test helper: finds a top-level X11 window by its title and reports whether it is
// shown, asks it to close the way a window manager does (WM_DELETE_WINDOW), or
// presses a key in it.
//   x11-window state <title>            prints "shown", "hidden" or "absent"
//   x11-window close <title>            exits 1 when no such window exists
//   x11-window count <title>            prints how many such windows are shown
//   x11-window key <title> Return|Escape  (to the shown dialogs with that title when
//                                         there are any, else to every shown one)
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Owns a reply or error from xcb, which is allocated with malloc and has to be released with free.
// A null pointer is allowed and simply tests false.
template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The 0 asks the server to create the atom if it does not exist yet, so XCB_ATOM_NONE comes back
// only when the request itself fails.
xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr), &std::free);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The length is counted in units of four bytes, so at most 4096 bytes are read. A missing property
// and one of another type both give an empty string, as the server sends no value on a type
// mismatch.
std::string text_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  Reply<xcb_get_property_reply_t> reply(
      xcb_get_property_reply(connection, xcb_get_property(connection, 0, window, property, type, 0, 1024), nullptr),
      &std::free);
  if (!reply || reply->type == XCB_ATOM_NONE) return {};
  // Property data has no terminating zero, so the length must be passed along.
  return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                     static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
}

struct Found {
  xcb_window_t window;
  bool shown;
  bool dialog;  // transient for another window
};

// Looks only at direct children of the root, so a window that a window manager has placed inside a
// frame of its own is not found. If the tree cannot be read the list is empty, just as when no
// title matches.
std::vector<Found> find_windows(xcb_connection_t* connection, xcb_window_t root, const std::string& title) {
  const auto utf8 = atom(connection, "UTF8_STRING");
  const auto net_name = atom(connection, "_NET_WM_NAME");
  std::vector<Found> found;
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr),
                                     &std::free);
  if (!tree) return found;
  const auto* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    const auto window = children[i];
    auto name = text_property(connection, window, net_name, utf8);
    // The older WM_NAME is a fallback for windows that set no UTF-8 title.
    if (name.empty()) name = text_property(connection, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (name != title) continue;
    // A window can vanish between these requests. Its reply is then null, and the window counts as
    // not shown instead of crashing the helper.
    Reply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(connection, xcb_get_window_attributes(connection, window), nullptr),
        &std::free);
    Reply<xcb_get_property_reply_t> transient(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1),
                               nullptr),
        &std::free);
    // Viewable is stricter than mapped: the ancestors have to be mapped as well.
    found.push_back({window, attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE,
                     transient && transient->type != XCB_ATOM_NONE && xcb_get_property_value_length(transient.get()) > 0});
  }
  return found;
}

// The keycode that produces `keysym`, or 0.
xcb_keycode_t keycode_for(xcb_connection_t* connection, xcb_keysym_t keysym) {
  const auto* setup = xcb_get_setup(connection);
  // Both ends are included: keycodes 8 to 255 make 248.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  Reply<xcb_get_keyboard_mapping_reply_t> mapping(
      xcb_get_keyboard_mapping_reply(
          connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<uint8_t>(count)), nullptr),
      &std::free);
  if (!mapping) return 0;
  const auto* keysyms = xcb_get_keyboard_mapping_keysyms(mapping.get());
  for (int code = 0; code < count; ++code) {
    for (int column = 0; column < mapping->keysyms_per_keycode; ++column) {
      // The table is flat, with one row of columns per keycode. With 7 columns, row 2 and column 1
      // are at index 15, and a lowest keycode of 8 makes that keycode 10.
      if (keysyms[code * mapping->keysyms_per_keycode + column] == keysym)
        return static_cast<xcb_keycode_t>(setup->min_keycode + code);
    }
  }
  // Zero is free to mean "not found" because X keycodes start at 8.
  return 0;
}

// Returns 0 once at least one window has taken both press and release, 1 when none did or sending
// failed, and 2 when the key cannot be used.
int press_key(xcb_connection_t* connection, xcb_window_t root, const std::vector<Found>& found, const char* key) {
  const xcb_keysym_t keysym = std::strcmp(key, "Return") == 0 ? 0xff0d : std::strcmp(key, "Escape") == 0 ? 0xff1b : 0;
  const auto code = keysym ? keycode_for(connection, keysym) : 0;
  // Also reached for a known key name when the keyboard mapping has no keycode for it or could not
  // be read.
  if (!code) {
    std::fprintf(stderr, "unknown key %s\n", key);
    return 2;
  }
  bool dialogs = false;
  // Has to be settled before the sending loop, since a dialog may come after its parent in the
  // list.
  for (const auto& window : found) dialogs = dialogs || (window.shown && window.dialog);
  int status = 1;
  for (const auto& window : found) {
    if (!window.shown || (dialogs && !window.dialog)) continue;
    for (const uint8_t type : {XCB_KEY_PRESS, XCB_KEY_RELEASE}) {
      // A key release has the same layout as a key press, so one struct serves both and only the
      // type differs.
      xcb_key_press_event_t event{};
      event.response_type = type;
      event.detail = code;
      event.time = XCB_CURRENT_TIME;
      event.root = root;
      event.event = window.window;
      event.child = XCB_NONE;
      event.same_screen = 1;
      const auto mask = type == XCB_KEY_PRESS ? XCB_EVENT_MASK_KEY_PRESS : XCB_EVENT_MASK_KEY_RELEASE;
      // The checked form lets xcb_request_check wait for the server's verdict, so the event has
      // arrived before the caller disconnects.
      const auto cookie =
          xcb_send_event_checked(connection, 0, window.window, mask, reinterpret_cast<const char*>(&event));
      if (Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie), &std::free); error) {
        // The window is gone (a toolkit may replace a dialog's window as it shows).
        if (error->error_code == XCB_WINDOW) break;
        std::fprintf(stderr, "sending the key failed: X error %d\n", error->error_code);
        return 1;
      }
      if (type == XCB_KEY_RELEASE) status = 0;
    }
  }
  if (status) std::fprintf(stderr, "no shown window to press %s in\n", key);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const bool known = argc >= 3 && (std::strcmp(argv[1], "state") == 0 || std::strcmp(argv[1], "close") == 0 ||
                                   std::strcmp(argv[1], "count") == 0 || std::strcmp(argv[1], "key") == 0);
  // Both sides of the comparison are true or false: "key" needs exactly four arguments, and the
  // other commands must not have four.
  if (!known || (std::strcmp(argv[1], "key") == 0) != (argc == 4) || argc > 4) {
    std::fprintf(stderr, "usage: %s state|close|count <title> | key <title> Return|Escape\n", argv[0]);
    return 2;
  }
  int screen_number = 0;
  xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
  // xcb_connect returns an object even on failure, so the error has to be asked for instead of
  // testing for null.
  if (xcb_connection_has_error(connection)) {
    std::fprintf(stderr, "cannot connect to the X server\n");
    return 2;
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // Steps to the screen that the display setting selects, whose root is searched.
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&screens);
  // Searched once; each command below works on this list, even if windows change meanwhile.
  const auto found = find_windows(connection, screens.data->root, argv[2]);

  if (std::strcmp(argv[1], "state") == 0) {
    bool shown = false;
    for (const auto& window : found) shown = shown || window.shown;
    // With several matches one shown window is enough for "shown"; "hidden" means that there are
    // matches but none is viewable.
    std::puts(found.empty() ? "absent" : shown ? "shown" : "hidden");
    xcb_disconnect(connection);
    return 0;
  }
  if (std::strcmp(argv[1], "count") == 0) {
    int shown = 0;
    for (const auto& window : found) shown += window.shown ? 1 : 0;
    std::printf("%d\n", shown);
    xcb_disconnect(connection);
    return 0;
  }
  if (std::strcmp(argv[1], "key") == 0) {
    const int status = press_key(connection, screens.data->root, found, argv[3]);
    xcb_disconnect(connection);
    return status;
  }
  if (found.empty()) {
    std::fprintf(stderr, "no window titled %s\n", argv[2]);
    xcb_disconnect(connection);
    return 1;
  }
  const auto protocols = atom(connection, "WM_PROTOCOLS");
  const auto delete_window = atom(connection, "WM_DELETE_WINDOW");
  int status = 0;
  // Hidden windows with the title are asked to close as well, not just the shown ones.
  for (const auto& window : found) {
    // A close request is a WM_PROTOCOLS message whose first value is the WM_DELETE_WINDOW atom. It
    // only asks: the program owning the window decides what happens, so exit code 0 does not mean
    // that the window has closed.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window.window;
    event.type = protocols;
    event.data.data32[0] = delete_window;
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Checked, so the request has reached the server before we disconnect.
    const auto cookie = xcb_send_event_checked(connection, 0, window.window, XCB_EVENT_MASK_NO_EVENT,
                                               reinterpret_cast<const char*>(&event));
    // An error on one window is remembered for the exit code, but the rest are still asked.
    if (Reply<xcb_generic_error_t> error(xcb_request_check(connection, cookie), &std::free); error) {
      std::fprintf(stderr, "sending the close request failed: X error %d\n", error->error_code);
      status = 1;
    }
  }
  xcb_disconnect(connection);
  return status;
}
