// Window look-ups over XCB: each finder has its own connection and every error comes back to
// the request that caused it, so finders work beside GTK's own connection and on any thread.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include "platform/desktop.h"

namespace platform::desktop {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// only_if_exists is 0, so the server creates the atom when it is missing. A failed request answers
// XCB_ATOM_NONE.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
      std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

}  // namespace

// Owns one XCB connection and the root window of its screen. The destructor disconnects even a
// connection that failed, as XCB requires.
struct WindowFinder::Connection {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  ~Connection() {
    if (connection) xcb_disconnect(connection);
  }

  // WM_CLASS holds "name\0class\0".
  bool HasClass(xcb_window_t window, const std::string& windowClass) {
    // Reads at most 256 32-bit units (1024 bytes) of WM_CLASS. A missing property gives an empty
    // value, which has no NUL and so no match.
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                               nullptr),
        std::free);
    if (!reply) return false;
    int length = xcb_get_property_value_length(reply.get());
    const char* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    std::string text(value, static_cast<size_t>(length));
    size_t end = text.find('\0');
    if (end == std::string::npos) return false;
    // For example, "app\0AppTray\0" has its first NUL at 3, leaving "AppTray\0"; the trailing NUL
    // is then dropped to give "AppTray".
    std::string className = text.substr(end + 1);
    if (!className.empty() && className.back() == '\0') className.pop_back();
    return className == windowClass;
  }

  // The children of a window, in stacking order.
  std::vector<xcb_window_t> Children(xcb_window_t window) {
    // A failed query, such as a window destroyed meanwhile, gives no children rather than an
    // error.
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr),
                                       std::free);
    if (!tree) return {};
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
  }

  void SendClientMessage(xcb_window_t target, xcb_window_t about, xcb_atom_t type, uint32_t data0, uint32_t data1,
                         uint32_t mask) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = about;
    event.type = type;
    event.data.data32[0] = data0;
    event.data.data32[1] = data1;
    // With propagate 0 and an empty mask, the event goes to the client that created the target;
    // with a mask, it goes to clients selecting those events on the target.
    xcb_send_event(connection, 0, target, mask, reinterpret_cast<const char*>(&event));
  }

  // Waits until the server has handled everything sent so far.
  void Sync() { std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr)); }
};

WindowFinder::WindowFinder(std::unique_ptr<Connection> connection) : m_connection(std::move(connection)) {}
WindowFinder::~WindowFinder() = default;

std::unique_ptr<WindowFinder> WindowFinder::Open() {
  auto connection = std::make_unique<Connection>();
  int screenNumber = 0;
  // A null display name takes DISPLAY from the environment and reports its screen number, which
  // selects the root below.
  connection->connection = xcb_connect(nullptr, &screenNumber);
  if (xcb_connection_has_error(connection->connection)) return nullptr;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection->connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) return nullptr;
  connection->root = screens.data->root;
  return std::unique_ptr<WindowFinder>(new WindowFinder(std::move(connection)));
}

// Looks two levels deep and answers the first match in stacking order, bottom to top, checking
// each top window before its children.
uint32_t WindowFinder::Find(const std::string& windowClass) {
  // Top-level windows are the root's children, or, under a window manager, the children of its frames.
  for (xcb_window_t top : m_connection->Children(m_connection->root)) {
    if (m_connection->HasClass(top, windowClass)) return top;
    for (xcb_window_t child : m_connection->Children(top)) {
      if (m_connection->HasClass(child, windowClass)) return child;
    }
  }
  return 0;
}

bool WindowFinder::SendClose(const std::string& windowClass) {
  xcb_window_t window = Find(windowClass);
  if (window == 0) return false;
  xcb_connection_t* c = m_connection->connection;
  // The standard close message: WM_PROTOCOLS naming WM_DELETE_WINDOW, with the current time,
  // delivered to the window's owner.
  m_connection->SendClientMessage(window, window, Atom(c, "WM_PROTOCOLS"), Atom(c, "WM_DELETE_WINDOW"),
                                  XCB_CURRENT_TIME, XCB_EVENT_MASK_NO_EVENT);
  m_connection->Sync();
  return true;
}

bool WindowFinder::BringForward(const std::string& windowClass) {
  xcb_window_t window = Find(windowClass);
  if (window == 0) return false;
  xcb_connection_t* c = m_connection->connection;
  Reply<xcb_get_property_reply_t> manager(
      xcb_get_property_reply(
          c, xcb_get_property(c, 0, m_connection->root, Atom(c, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
          nullptr),
      std::free);
  // _NET_SUPPORTING_WM_CHECK on the root is set by an EWMH window manager, which then must be
  // asked to activate the window.
  if (manager && xcb_get_property_value_length(manager.get()) > 0) {
    // Source 1: a request from an application.
    m_connection->SendClientMessage(m_connection->root, window, Atom(c, "_NET_ACTIVE_WINDOW"), 1, XCB_CURRENT_TIME,
                                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
  } else {
    uint32_t above = XCB_STACK_MODE_ABOVE;
    // Without a manager, the window is mapped and raised directly.
    xcb_map_window(c, window);
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  }
  m_connection->Sync();
  return true;
}

}  // namespace platform::desktop
