// Flag parsing with the conventional single-dash syntax and usage listing.
#include "common/flags.h"

#include "common/strings.h"

namespace vantrel {

namespace {

// Accepts only the six spellings of each value listed here. Anything else, "yes" and "2" included,
// is a parse error.
bool ParseBool(const std::string& v, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (v == y) return out = true, true;
  for (const char* n : no)
    if (v == n) return out = false, true;
  return false;
}

}  // namespace

void FlagSet::Bool(const std::string& name, bool* target, const std::string& help) {
  flags_[name] = Flag{true, target, nullptr, help};
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& help) {
  flags_[name] = Flag{false, nullptr, target, help};
}

// Stops at the first argument that is a lone "-" or does not start with a dash, and that argument
// stays in rest. A "--" is consumed and ends the flags.
FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    r.outcome = Outcome::kError;
    r.error = std::move(msg);
    return r;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // A name that starts with a third dash or an equals sign, as in "---x" or "-=v", is rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // help and h are answered only when no flag of that name was defined.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first rest argument.
    if (f.is_bool) {
      bool v = true;
      if (has_value && !ParseBool(value, v))
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      *f.b = v;
    } else {
      // A string flag without = consumes the next argument even when it starts with a dash, so "-o
      // -x" sets o to "-x".
      if (!has_value) {
        if (i >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[i++];
      }
      *f.s = value;
    }
  }
  // rest holds every argument from the point where parsing stopped.
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

// Flags come out in name order from the map, and non-boolean flags show the placeholder "string".
std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t" + f.help + "\n";
  }
  return out;
}

}  // namespace vantrel
