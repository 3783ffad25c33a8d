// Receiver writes one incoming file at a time from the phone into the
// attachments folder: the bytes go to an exclusive temporary file, and only a
// complete, exact transfer is renamed to a free name. Nothing is ever
// overwritten and nothing is left behind by a failed or cancelled transfer.
// Not thread-safe: one task (the file channel's handler) uses it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace vantrel {

// <home>/Vantrel/attachments; the folder is not created here.
Result<std::string> DefaultDir();

// A name that is safe as a single file name on Windows and POSIX.
std::string SanitizeName(std::string_view name);

// The first path for name in dir that does not exist yet: name, then
// stem-1.ext, stem-2.ext and so on.
std::string uniquePath(const std::string& dir, const std::string& name);

class Receiver {
 public:
  explicit Receiver(std::string dir) : dir_(std::move(dir)) {}
  ~Receiver() { Abort(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  Status Begin(const std::string& id, std::string_view name, int64_t size, int64_t limit);
  Status Chunk(std::string_view bytes);
  Result<std::string> End(const std::string& id);
  // (declared size, true) while a transfer is in progress, else (0, false).
  std::pair<int64_t, bool> InFlight() const;
  void Abort();

  const std::string& dir() const { return dir_; }
  // Tests use this to create a file under the chosen name just before the
  // rename, the race that a no-replace rename must survive.
  void setBeforeRenameHook(std::function<void(const std::string&)> hook) {
    beforeRename_ = std::move(hook);
  }

 private:
  void reset();

  const std::string dir_;
  std::string id_;
  std::string name_;
  int64_t declared_ = 0;
  int64_t received_ = 0;
  int part_ = -1;  // the temporary file while a transfer is in progress
  std::string partPath_;
  std::function<void(const std::string&)> beforeRename_;
};

std::shared_ptr<Receiver> NewReceiver(std::string dir);

}  // namespace vantrel
