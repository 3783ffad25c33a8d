// Attachment receiver: safe names, exclusive temporary files, no-replace
// renames.
#include "attachments/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "attachments/limits.h"
#include "common/home.h"
#include "common/random.h"
#include "common/strings.h"

namespace vantrel {

using attachments::kMaxKeptExtensionBytes;
using attachments::kMaxNameBytes;

namespace {

// True for control bytes below 0x20 and for the nine characters Windows forbids in file names,
// both path separators among them. Bytes of 0x80 and up pass, so UTF-8 names survive.
bool IsUnsafe(unsigned char c) {
  return c < 0x20 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
         c == '|' || c == '?' || c == '*';
}

// Compares without regard to case against the DOS device names, so "Con", "NUL" and "lpt7" are
// reserved while "com0" and "console" are not.
bool IsReserved(std::string_view base) {
  std::string lower;
  for (char c : base)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  static const char* names[] = {"con", "prn", "aux", "nul"};
  for (const char* n : names)
    if (lower == n) return true;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
      lower[3] >= '1' && lower[3] <= '9')
    return true;
  return false;
}

// An empty dir yields the bare name, and a trailing slash is not doubled: ("/a/", "x") and ("/a",
// "x") both give "/a/x".
std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Uses lstat, so a dangling symbolic link still counts as taken and uniquePath moves past that
// name.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Loops because write may accept only part of the buffer. A call interrupted by a signal is
// retried, and any other failure is reported with the path.
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Creates dir and its missing parents with mode 0755.
Status MkdirAll(const std::string& dir) {
  // Recurses on the part before the last slash until an existing directory is found, then creates
  // each level on the way back. An existing non-directory at any level gives ENOTDIR.
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  size_t slash = dir.find_last_of('/');
  // slash > 0 stops at the root, so "/x" does not recurse into an empty parent.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(dir.substr(0, slash)); !parent) return parent;
  }
  // EEXIST is accepted because another process may create the level between the stat and the
  // mkdir.
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", dir, errno));
  return {};
}

// Moves from to to without ever replacing a file at to.
int RenameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing the target. This
  // function returns 0 or an errno value, never -1.
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only EINVAL and ENOSYS, the answers of a kernel or file system without the flag, fall through
  // to the link. EEXIST and every other error go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a hard link fails on an existing name.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  // Dropping the temporary name completes the move, and the file now lives only at to.
  unlink(from.c_str());
  return 0;
}

}  // namespace

// Builds <home>/Vantrel/attachments from HomeDir without touching the file system. A failed home
// lookup is wrapped with its cause.
Result<std::string> DefaultDir() {
  auto home = HomeDir();
  if (!home) return FailWrap("cannot resolve home directory", home.error());
  return JoinPath(JoinPath(*home, "Vantrel"), "attachments");
}

// Backslashes become slashes first, so only the text after the last separator of either kind is
// kept: "dir\a.txt" and "../x/a.txt" both become "a.txt".
std::string SanitizeName(std::string_view input) {
  std::string name(input);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);

  std::string safe;
  // Each run of unsafe bytes collapses to a single underscore, so "a<>b" becomes "a_b".
  for (size_t i = 0; i < name.size();) {
    if (IsUnsafe(static_cast<unsigned char>(name[i]))) {
      while (i < name.size() && IsUnsafe(static_cast<unsigned char>(name[i]))) ++i;
      safe += '_';
    } else {
      safe += name[i++];
    }
  }
  // Leading and trailing dots and spaces are trimmed, which also removes "." and "..". A name with
  // nothing left becomes "file".
  size_t b = safe.find_first_not_of(". ");
  size_t e = safe.find_last_not_of(". ");
  safe = b == std::string::npos ? "" : safe.substr(b, e - b + 1);
  if (safe.empty()) safe = "file";

  // Only the part before the first dot is checked, so "con.txt" becomes "_con.txt". The prefix is
  // added before shortening and counts toward the limit.
  if (IsReserved(std::string_view(safe).substr(0, safe.find('.')))) safe = "_" + safe;

  // Names over kMaxNameBytes are cut. An extension of at most kMaxKeptExtensionBytes, dot
  // included, stays at the end, so a 200-byte name ending in ".pdf" becomes its first 176 bytes
  // plus ".pdf".
  if (safe.size() <= kMaxNameBytes) return safe;
  size_t dot = safe.rfind('.');
  if (dot != std::string::npos && safe.size() - dot <= kMaxKeptExtensionBytes) {
    std::string ext = safe.substr(dot);
    return safe.substr(0, kMaxNameBytes - ext.size()) + ext;
  }
  return safe.substr(0, kMaxNameBytes);
}

// Probes name, then stem-1.ext, stem-2.ext and so on. Only the last dot splits, so "a.tar.gz"
// gives "a.tar-1.gz", and a name without a dot gets the suffix at its end.
std::string uniquePath(const std::string& dir, const std::string& name) {
  std::string path = JoinPath(dir, name);
  if (!Exists(path)) return path;
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (long n = 1;; ++n) {
    path = JoinPath(dir, Sprintf("%s-%ld%s", stem.c_str(), n, ext.c_str()));
    if (!Exists(path)) return path;
  }
}

std::shared_ptr<Receiver> NewReceiver(std::string dir) {
  return std::make_shared<Receiver>(std::move(dir));
}

// Returns to the idle state; every other method reads a part_ of -1 as "no transfer in progress".
// It closes nothing, so callers must close the descriptor first.
void Receiver::reset() {
  id_.clear();
  name_.clear();
  declared_ = received_ = 0;
  part_ = -1;
  partPath_.clear();
}

// Closes and deletes the temporary file of an unfinished transfer. With none in progress it only
// clears the fields, so it can be called at any time, the destructor included.
void Receiver::Abort() {
  if (part_ >= 0) {
    close(part_);
    unlink(partPath_.c_str());
  }
  reset();
}

// Reports the declared size, not the bytes received so far.
std::pair<int64_t, bool> Receiver::InFlight() const {
  if (part_ < 0) return {0, false};
  return {declared_, true};
}

// Any unfinished transfer is dropped first, even when the new request is then refused. limit is in
// bytes and appears in whole MiB, so kRelayLimit reads as 1024 MB.
Status Receiver::Begin(const std::string& id, std::string_view name, int64_t size, int64_t limit) {
  Abort();
  if (size < 0) return Fail(Sprintf("invalid size %lld", static_cast<long long>(size)));
  if (size > limit)
    return Fail(Sprintf("file is %lld bytes \u2014 the limit is %lld MB",
                        static_cast<long long>(size), static_cast<long long>(limit / 1048576)));
  // The folder is created at the first transfer, not when the receiver is built.
  if (auto st = MkdirAll(dir_); !st) return FailWrap("cannot create " + dir_, st.error());
  std::string safe = SanitizeName(name);

  int fd = -1;
  std::string path;
  // The temporary name is hidden and carries a number from UniformRandom. O_EXCL turns a clash
  // into EEXIST, the only error that leads to another try, up to 100. O_NOFOLLOW refuses a
  // symbolic link, and mode 0600 limits the partial file to its owner.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = JoinPath(dir_, "." + safe + "." + std::to_string(UniformRandom(1000000000)) + ".part");
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return FailWrap("cannot open temp file", SysError("open", path, errno));

  // State is set only after the file is open, so a refused Begin leaves the receiver idle.
  id_ = id;
  name_ = safe;
  declared_ = size;
  received_ = 0;
  part_ = fd;
  partPath_ = path;
  return {};
}

// The count is raised before writing, so a chunk that would pass the declared size is refused
// whole. With 10 bytes declared and 8 received, a 3-byte chunk aborts the transfer. An empty chunk
// is accepted.
Status Receiver::Chunk(std::string_view bytes) {
  if (part_ < 0) return Fail("no transfer in progress");
  received_ += static_cast<int64_t>(bytes.size());
  if (received_ > declared_) {
    Abort();
    return Fail("more data than declared \u2014 transfer aborted");
  }
  // A failed write deletes the temporary file, so no partial file is left.
  if (auto st = WriteAll(part_, bytes, partPath_); !st) {
    Abort();
    return FailWrap("write failed", st.error());
  }
  return {};
}

// A missing or different id aborts whatever transfer is in progress. For a short transfer, the
// message captures the counts before Abort clears them.
Result<std::string> Receiver::End(const std::string& id) {
  if (part_ < 0 || id != id_) {
    Abort();
    return Fail("no matching transfer in progress");
  }
  if (received_ != declared_) {
    std::string msg = Sprintf("received %lld of %lld bytes", static_cast<long long>(received_),
                              static_cast<long long>(declared_));
    Abort();
    return Fail(msg);
  }
  // part_ is cleared before close, so a later Abort cannot close the descriptor twice. After a
  // failed close, the temporary file is removed here instead.
  int fd = part_;
  part_ = -1;
  if (close(fd) != 0) {
    Error cause = SysError("close", partPath_, errno);
    unlink(partPath_.c_str());
    reset();
    return FailWrap("close failed", cause);
  }
  // A file can appear under the chosen name between the lookup and the
  // rename; the rename never replaces it, and the next free name is taken.
  for (;;) {
    // Each pass looks up a free name again. EEXIST means the name was taken after the lookup, so
    // the loop tries the next one; any other error deletes the temporary file.
    std::string final = uniquePath(dir_, name_);
    // The hook sees the chosen path after the lookup and before the rename.
    if (beforeRename_) beforeRename_(final);
    int err = RenameNoReplace(partPath_, final);
    if (err == 0) {
      reset();
      return final;
    }
    if (err == EEXIST) continue;
    Error cause = SysError("rename", partPath_ + " " + final, err);
    unlink(partPath_.c_str());
    reset();
    return FailWrap("rename failed", cause);
  }
}

}  // namespace vantrel
