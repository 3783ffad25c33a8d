// Lenient JSON decoding and safe serialisation.
#include "common/json.h"

#include <limits>

namespace vantrel {

// With exceptions off, the parser returns a discarded value instead of throwing, and that value
// becomes nullopt.
std::optional<Json> ParseJson(std::string_view text) {
  Json v = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// The text "null" gives an empty object. Arrays, strings and numbers are refused.
std::optional<Json> DecodeObject(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return std::nullopt;
  if (v->is_null()) return Json::object();
  if (!v->is_object()) return std::nullopt;
  return v;
}

// Indent -1 gives the compact form, and the third argument leaves non-ASCII characters unescaped.
std::string ToText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string ToText(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

bool FieldReader::Convert(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool FieldReader::Convert(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Numbers above the int64_t maximum arrive as unsigned and are refused rather than wrapped. A
// float such as 1.5 is not an integer and fails.
bool FieldReader::Convert(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

// Goes through int64_t, so 2147483648 is refused instead of truncated.
bool FieldReader::Convert(const Json& v, int& out) {
  int64_t wide = 0;
  if (!Convert(v, wide)) return false;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
    return false;
  out = static_cast<int>(wide);
  return true;
}

// Any number, integer or float, is accepted and converted to double.
bool FieldReader::Convert(const Json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// Any value is copied as is; Get has already skipped null.
bool FieldReader::Convert(const Json& v, Json& out) {
  out = v;
  return true;
}

// A null element becomes an empty string in its place, so ["a", null] reads as {"a", ""}. Any
// other non-string element fails the whole array and leaves out unchanged.
bool FieldReader::Convert(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  std::vector<std::string> items;
  for (const auto& e : v) {
    std::string s;
    if (!e.is_null() && !Convert(e, s)) return false;
    items.push_back(std::move(s));
  }
  out = std::move(items);
  return true;
}

// Null elements read as 0, and out is replaced only when every element converts.
bool FieldReader::Convert(const Json& v, std::vector<int64_t>& out) {
  if (!v.is_array()) return false;
  std::vector<int64_t> items;
  for (const auto& e : v) {
    int64_t n = 0;
    if (!e.is_null() && !Convert(e, n)) return false;
    items.push_back(n);
  }
  out = std::move(items);
  return true;
}

}  // namespace vantrel
