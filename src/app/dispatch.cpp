#include "app/dispatch.h"

#include <cstdio>
#include <exception>

namespace {

void report(const char* what) {
  std::fprintf(stderr, "Exception in event handler: %s\n", what);
  std::fflush(stderr);
}

}  // namespace

void dispatch(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
}

PilotApplication::PilotApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool PilotApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return false;
}
