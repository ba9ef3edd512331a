/*
 * Picks the window manager's close request for one window out of the native X11 events, ahead of
 * the toolkit. The constructor looks up two atoms and installs the filter; nativeEventFilter then
 * narrows events by type, atom and window before asking on_close_. Without an xcb connection
 * nothing is installed.
 */
#include "app/close_watcher.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace {

quint32 intern_atom(xcb_connection_t* connection, const char* name) {
  // The 1 asks for an existing atom only: an unknown name yields 0, as a failed reply does, and a
  // 0 delete atom turns the filter off.
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(connection, 1, static_cast<uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply)
    return 0;
  const quint32 atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

CloseWatcher::CloseWatcher(QWidget* window, std::function<bool()> on_close)
    : window_(window), on_close_(std::move(on_close)) {
  if (QGuiApplication::platformName() != QLatin1String("xcb"))
    return;  // offscreen tests
  auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection)
    return;
  wm_protocols_ = intern_atom(connection, "WM_PROTOCOLS");
  wm_delete_window_ = intern_atom(connection, "WM_DELETE_WINDOW");
  QCoreApplication::instance()->installNativeEventFilter(this);
}

CloseWatcher::~CloseWatcher() {
  if (QCoreApplication::instance())
    QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool CloseWatcher::nativeEventFilter(const QByteArray& event_type, void* message, qintptr*) {
  if (event_type != "xcb_generic_event_t" || wm_delete_window_ == 0)
    return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks an event sent by another client, so it is masked off: 161 & 0x7f is 33, a
  // client message.
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE)
    return false;
  const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
  if (client->type != wm_protocols_ || client->data.data32[0] != wm_delete_window_)
    return false;
  // winId() would create a native window where none exists yet, so the attribute is tested first.
  if (!window_->testAttribute(Qt::WA_WState_Created) ||
      client->window != static_cast<xcb_window_t>(window_->winId())) {
    return false;
  }
  return on_close_();
}
