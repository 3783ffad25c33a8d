// Command-line flags with single-dash long names: -name=value or -name value,
// a double dash accepted too, booleans with an optional =true/=false, parsing
// stopping at the first argument that is not a flag.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/error.h"

namespace vantrel {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, const std::string& help);
  void String(const std::string& name, std::string* target, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;              // set for kError
    std::vector<std::string> rest;  // arguments after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // The listing of every flag, sorted by name, with its help text.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    bool* b = nullptr;
    std::string* s = nullptr;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace vantrel
