// Entry point. Until the window lands the program runs without one: start-up on a task of its own,
// then wait for SIGINT or SIGTERM and shut down.
#include <csignal>
#include <thread>

#include "app/app.hpp"

int main() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // every thread inherits the mask
  std::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<qv::App> app = qv::NewApp();
  std::thread([&app] { app->startup(nullptr); }).detach();

  int sig = 0;
  sigwait(&stopSignals, &sig);
  app->shutdown();
  return 0;
}
