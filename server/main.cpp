// vantrel-signal: the reference signaling server, for running and testing
// the agent without a hosted service. It also serves the browser phone's page
// and, given a TURN server's shared secret, hands out relay credentials.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/flags.h"
#include "common/log.h"
#include "server/signal_server.h"
#include "server/turn_credentials.h"

#ifndef VANTREL_WEB_DIR
// Without a build-time value the phone page folder defaults to empty, which serves nothing.
#define VANTREL_WEB_DIR ""
#endif

namespace {

// Writes the message and the flag usage to stderr; exit status 2 marks a usage error.
int UsageError(const std::string& text, const vantrel::FlagSet& flags) {
  std::fprintf(stderr, "%s\n%s", text.c_str(), flags.Usage().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;
  std::string listen = "127.0.0.1:8787";
  std::string webDir = VANTREL_WEB_DIR;
  std::string turnURL, turnSecret;
  FlagSet flags("vantrel-signal");
  flags.String("listen", &listen,
               "address and port to listen on, host:port (default \"127.0.0.1:8787\")");
  flags.String("web-dir", &webDir,
               "folder of the browser phone served at / (empty serves nothing)");
  flags.String("turn-url", &turnURL,
               "comma-separated turn: URLs handed to both sides with time-limited credentials");
  flags.String("turn-secret", &turnSecret,
               "the TURN server's shared secret (prefer the VANTREL_TURN_SECRET environment "
               "variable: a command line is visible to every local user)");
  // Flags are parsed from the arguments after the program name; help prints the usage and exits
  // with status 0.
  auto parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    std::fputs(flags.Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) return UsageError(parsed.error, flags);
  // Positional arguments are not accepted; the first one is named in the error.
  if (!parsed.rest.empty()) return UsageError("unexpected argument " + parsed.rest.front(), flags);
  // A secret given on the command line wins; the environment variable is read only when the flag
  // is empty.
  if (turnSecret.empty()) {
    if (const char* env = std::getenv("VANTREL_TURN_SECRET")) turnSecret = env;
  }

  server::ServerOptions options;
  options.listen = listen;
  options.webRoot = webDir;
  // TURN needs both the URLs and the secret; either one alone is a usage error, as is a URL list
  // that does not parse.
  if (!turnURL.empty() || !turnSecret.empty()) {
    if (turnURL.empty() || turnSecret.empty())
      return UsageError("-turn-url and -turn-secret go together", flags);
    auto urls = server::ParseTurnURLs(turnURL);
    if (!urls) return UsageError(urls.error().message(), flags);
    options.turnServers = server::NewTurnProvider({*urls, turnSecret});
  }

  // Block the stop signals before any thread starts, then wait for one here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads started later inherit this mask, so SIGINT and SIGTERM stay pending for sigwait below
  // instead of reaching a worker thread. SIGPIPE is ignored so a write to a closed socket fails
  // with an error rather than ending the process.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  server::SignalServer srv(options);
  if (auto s = srv.Start(); !s) {
    Logf("vantrel-signal: %s", s.error().message().c_str());
    return 1;
  }
  // The bound port, which differs from the flag when it asked for port 0.
  auto host = server::ParseListen(listen)->first;
  // An IPv6 host contains colons and must be bracketed to form a valid URL.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  Logf("vantrel-signal listening on ws://%s:%u/ws", host.c_str(),
       static_cast<unsigned>(srv.Port()));
  if (!webDir.empty())
    Logf("vantrel-signal serving the phone page at http://%s:%u/", host.c_str(),
         static_cast<unsigned>(srv.Port()));
  if (options.turnServers) Logf("vantrel-signal issuing TURN credentials for %s", turnURL.c_str());
  int sig = 0;
  // Main waits here until SIGINT or SIGTERM arrives, then stops the server and exits with status
  // 0.
  sigwait(&stop, &sig);
  Logf("vantrel-signal: stopping on signal %d", sig);
  srv.Stop();
  return 0;
}
