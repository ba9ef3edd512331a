#pragma once

#include <QAbstractNativeEventFilter>
#include <QWidget>

#include <functional>

// Sees the window manager's close request for a window as soon as it arrives, even while user
// input is held back during a fetch (the toolkit counts the close as input and defers it).
// on_close returns true when it has dealt with the request, false to let the toolkit handle it.
class CloseWatcher : public QAbstractNativeEventFilter {
 public:
  CloseWatcher(QWidget* window, std::function<bool()> on_close);
  ~CloseWatcher() override;
  bool nativeEventFilter(const QByteArray& event_type, void* message, qintptr* result) override;

 private:
  QWidget* window_;
  std::function<bool()> on_close_;
  quint32 wm_protocols_ = 0;
  quint32 wm_delete_window_ = 0;
};
