// Shared by the test peers: events as timestamped JSON lines on stdout, and
// the base64 and FNV-1a helpers with which tests carry and check bytes.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"

namespace peer_io {

inline const auto t0 = std::chrono::steady_clock::now();

inline double Ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline void Emit(vantrel::Json j) {
  static std::mutex out_mu;
  j["t"] = Ms();
  std::string line = j.dump(-1, ' ', false, vantrel::Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(out_mu);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

inline std::string B64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::string UnB64(const std::string& in) {
  if (in.empty()) return "";
  std::string out(3 * (in.size() / 4) + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  if (n < 0) return "";
  size_t pad = 0;
  if (in.size() >= 1 && in[in.size() - 1] == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

inline std::string Fnv(std::string_view d) {
  uint32_t h = 2166136261u;
  for (unsigned char c : d) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[16];
  snprintf(buf, sizeof buf, "%08x", h);
  return buf;
}

}  // namespace peer_io
