#include "check/cli/signals.h"

#include <atomic>
#include <mutex>
#include <thread>

#include <pthread.h>
#include <signal.h>

namespace check::cli {

namespace {

constexpr int STOPPING[] = {SIGHUP, SIGINT, SIGTERM};

std::atomic<int> first_signal{0};
std::mutex runner_mutex;
check::Runner* running = nullptr;  // guarded by runner_mutex

}  // namespace

void stop_on_signals() {
  sigset_t stopping;
  sigemptyset(&stopping);
  for (const int signal : STOPPING) {
    // A signal whose action is to be ignored is discarded as it arrives, blocked or not;
    // leaving it so keeps nohup's promise.
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
      continue;
    sigaddset(&stopping, signal);
  }
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::thread([stopping] {
    for (;;) {
      int signal = 0;
      if (sigwait(&stopping, &signal) != 0)
        continue;
      int none = 0;
      first_signal.compare_exchange_strong(none, signal);
      const std::lock_guard lock(runner_mutex);
      if (running)
        running->stop();
    }
  }).detach();
}

int received_signal() {
  return first_signal;
}

StopsOnSignal::StopsOnSignal(check::Runner& runner) {
  const std::lock_guard lock(runner_mutex);
  running = &runner;
  if (first_signal != 0)
    runner.stop();
}

StopsOnSignal::~StopsOnSignal() {
  const std::lock_guard lock(runner_mutex);
  running = nullptr;
}

}  // namespace check::cli
