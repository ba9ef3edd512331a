#include "app/dispatch.h"

#include "base/cancelled.h"

#include <malloc.h>
#include <cstdio>
#include <exception>

namespace app {

namespace {

void report(const char* what) {
  std::fprintf(stderr, "Exception in event handler: %s\n", what);
  std::fflush(stderr);
}

}  // namespace

void dispatch(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const base::Cancelled&) {
    // The window closed during the handler's fetch: the program is ending, nothing failed.
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
}

PilotApplication::PilotApplication(int& argc, char** argv) : QApplication(argc, argv) {
#ifdef __GLIBC__
  // Each fetch runs on a fresh thread, which glibc serves from arenas of its own; with the
  // sliding mmap threshold, the freed multi-megabyte bodies and pixel buffers of earlier previews
  // stayed cached in those arenas and the resident size crept up preview after preview. Blocks
  // of 1 MiB and more are mapped on their own instead, and go back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

bool PilotApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const base::Cancelled&) {
  } catch (const std::exception& e) {
    report(e.what());
  } catch (...) {
    report("unknown exception");
  }
  return false;
}

}  // namespace app
