#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>

namespace app {

// While a fetch runs, the user's input to the program's windows is held back and handed over
// afterwards, in the order it came, so that no handler starts while another one waits for the
// network; the window keeps repainting meanwhile. A request to close the main window is not held:
// on_close_request decides at once.
//
// Input is taken where the toolkit hands it to a window, before any widget sees it, and replayed
// at that same point; the toolkit's own exclusion of input in a nested loop would also hold back
// the window manager's close request, which must not wait for a network time-out.
class InputHold : public QObject {
 public:
  InputHold(QWidget* main_window, std::function<void()> on_close_request);
  ~InputHold() override;

  // Brackets one wait for the network; they may nest.
  void begin();
  void end();
  bool holding() const { return depth_ > 0; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static bool is_user_input(const QEvent& event);
  void schedule_replay();
  void replay();

  struct Held {
    QPointer<QObject> receiver;
    std::unique_ptr<QEvent> event;
  };
  QPointer<QWidget> main_window_;
  std::function<void()> on_close_request_;
  std::deque<Held> held_;
  int depth_ = 0;
  bool replaying_ = false;
  bool replay_scheduled_ = false;
};

}  // namespace app
