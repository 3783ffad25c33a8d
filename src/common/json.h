// JSON conventions of the agent. Maps (control documents, replies, payloads)
// are nlohmann::json, whose objects keep keys in ascending byte order; records
// that keep their field order are OrderedJson. Incoming messages are decoded
// leniently: missing keys keep their empty value, unknown keys are ignored,
// and a present key of the wrong type makes the whole message undecodable.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ParseJson parses text without throwing; nullopt when it is not JSON.
std::optional<Json> ParseJson(std::string_view text);

// DecodeObject parses text that must hold a JSON object (null counts as an
// empty object, as a lenient decoder into a record would treat it).
std::optional<Json> DecodeObject(std::string_view text);

// ToText serialises compactly; invalid UTF-8 in strings becomes U+FFFD
// instead of failing, so a stray byte never loses a whole message.
std::string ToText(const Json& value);
std::string ToText(const OrderedJson& value);

// FieldReader reads members of a decoded object into typed variables.
//   FieldReader r(obj); r.Get("type", type).Get("cols", cols);
//   if (!r.ok()) drop the message;
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  template <class T>
  FieldReader& Get(const char* key, T& out) {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return *this;
    if (!Convert(*it, out)) ok_ = false;
    return *this;
  }

  bool ok() const { return ok_; }

 private:
  static bool Convert(const Json& v, std::string& out);
  static bool Convert(const Json& v, bool& out);
  static bool Convert(const Json& v, int64_t& out);
  static bool Convert(const Json& v, int& out);
  static bool Convert(const Json& v, double& out);
  static bool Convert(const Json& v, Json& out);
  static bool Convert(const Json& v, std::vector<std::string>& out);
  static bool Convert(const Json& v, std::vector<int64_t>& out);

  const Json& object_;
  bool ok_ = true;
};

}  // namespace vantrel
