// Command-line flags of the agent and the port list parser.
#include "app/command_line.h"

#include "common/strings.h"

namespace vantrel {

ParsedCommandLine ParseCommandLine(const std::string& program,
                                   const std::vector<std::string>& args) {
  ParsedCommandLine out;
  FlagSet fs(program);
  fs.Bool("headless", &out.flags.headless,
          "run without a GUI: print the pairing QR to the terminal (for servers)");
  fs.String("allow-ports", &out.flags.allowPorts,
            "comma-separated ports to whitelist for the web viewer (e.g. 3000,8080)");
  fs.Bool("unlink", &out.flags.unlink,
          "remove this computer's account link (one-tap reconnect) and exit");
  auto r = fs.Parse(args);
  out.outcome = r.outcome;
  out.error = r.error;
  out.usage = fs.Usage();
  return out;
}

std::vector<int64_t> parsePortsCSV(std::string_view text) {
  std::vector<int64_t> ports;
  text = TrimSpace(text);
  if (text.empty()) return ports;
  for (;;) {
    size_t comma = text.find(',');
    std::string_view piece = TrimSpace(text.substr(0, comma));
    int64_t v = 0;
    if (ParseInt(piece, v) && v >= 1 && v <= 65535) ports.push_back(v);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ports;
}

}  // namespace vantrel
