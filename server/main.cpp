// vantrel-signal: the reference signaling server, for running and testing
// the agent without a hosted service.
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/log.h"
#include "server/signal_server.h"

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string listen = "127.0.0.1:8787";
  FlagSet flags("vantrel-signal");
  flags.String("listen", &listen,
               "address and port to listen on, host:port (default \"127.0.0.1:8787\")");
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), flags.Usage().c_str());
    return 2;
  }
  if (!parsed.rest.empty()) {
    std::fprintf(stderr, "unexpected argument %s\n%s", parsed.rest.front().c_str(),
                 flags.Usage().c_str());
    return 2;
  }

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  server::ServerOptions options;
  options.listen = listen;
  server::SignalServer srv(options);
  if (auto s = srv.Start(); !s) {
    Logf("vantrel-signal: %s", s.error().message().c_str());
    return 1;
  }
  // The bound port, which differs from the flag when it asked for port 0.
  auto host = server::ParseListen(listen)->first;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  Logf("vantrel-signal listening on ws://%s:%u/ws", host.c_str(),
       static_cast<unsigned>(srv.Port()));
  int sig = 0;
  sigwait(&stop, &sig);
  Logf("vantrel-signal: stopping on signal %d", sig);
  srv.Stop();
  return 0;
}
