#pragma once

#include <QApplication>

#include <functional>

namespace app {

// Runs a handler; whatever it throws is printed on standard error and the program goes on.
void dispatch(const std::function<void()>& handler);

// The application object of the program and of the widget tests: exceptions that escape an
// event handler are reported instead of ending the process.
class PilotApplication : public QApplication {
 public:
  PilotApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace app
