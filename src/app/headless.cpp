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

  // Block the signals before start-up creates any thread: every thread
  // inherits the mask, so only sigwait below ever takes them and a signal
  // that arrives during start-up still leads to an orderly teardown.
  // Without a window there is no "End Session" button; SIGUSR1 is the
  // console's kill switch.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);

  app->startupCore();

  for (;;) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    if (sig != SIGUSR1) break;
    // The rotation takes a while; a stop signal meanwhile is still taken.
    Go([app] { app->KillSession(); });
  }
  LogLine("Shutting down (signal received)...");
  app->shutdownHeadless();
  // Let the tasks that the closes ended finish before the process tears
  // down the libraries they use.
  WaitForTasks(std::chrono::seconds(5));
  return 0;
}

}  // namespace vantrel
