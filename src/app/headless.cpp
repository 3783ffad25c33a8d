// Headless run mode.
#include "app/headless.h"

#include <pthread.h>
#include <signal.h>

#include "app/app.h"
#include "app/command_line.h"
#include "common/log.h"
#include "common/tasks.h"

namespace vantrel {

int runHeadless(const std::string& allowPorts) {
  auto app = NewApp();
  app->headless = true;
  app->initialPorts = parsePortsCSV(allowPorts);
  LogLine("Starting Vantrel Desktop Agent (headless)...");

  // Block the two signals before start-up creates any thread: every thread
  // inherits the mask, so only sigwait below ever takes them and a signal
  // that arrives during start-up still leads to an orderly teardown.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  app->startupCore();

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  LogLine("Shutting down (signal received)...");
  app->shutdownHeadless();
  // Let the tasks that the closes ended finish before the process tears
  // down the libraries they use.
  WaitForTasks(std::chrono::seconds(5));
  return 0;
}

}  // namespace vantrel
