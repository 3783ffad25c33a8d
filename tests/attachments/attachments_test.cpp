/*
 * Tests file-name cleaning, free-name choice and the Receiver that stores incoming transfers.
 * Begin(id, name, size, limit) opens a hidden ".name.*.part" temporary file in the target folder
 * and creates missing folders. Chunk appends data, and End(id) checks the byte count and renames
 * the file to a free final name. A failure at any step removes the temporary file and ends the
 * transfer. InFlight reports the declared size and whether a transfer is open, and Abort drops the
 * current one.
 */
#include "attachments/attachments.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Makes a unique folder under the test temp folder and removes it with everything inside when
// destroyed. Names lists its entries in sorted order.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = testing::TempDir() + "/attach_XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Only the last part after any slash or backslash is kept. A run of forbidden or control
// characters becomes one underscore, spaces and dots are trimmed at both ends, and an empty result
// becomes "file".
TEST(SanitizeName, Table) {
  std::string longStem(196, 'a');
  // The extension is not kept: the whole name is cut to its first 180 bytes.
  std::string longExt = "." + std::string(24, 'e');  // 25 bytes
  struct Case {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\Desktop\\photo.jpg", "photo.jpg"},
      {"../../etc/passwd", "passwd"},
      {"dir/sub\\mixed/name.txt", "name.txt"},
      {"..", "file"},
      {" . . ", "file"},
      {"", "file"},
      {"a<>:b", "a_b"},
      {"x\x01\x02\x1fy", "x_y"},
      {"what?*|\".txt", "what_.txt"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"com1.tar.gz", "_com1.tar.gz"},
      {"Lpt9", "_Lpt9"},
      {"console.txt", "console.txt"},
      {"com0", "com0"},
      {"  .hidden. ", "hidden"},
      {longStem + ".pdf", std::string(176, 'a') + ".pdf"},
      {longStem + longExt, (longStem + longExt).substr(0, 180)},
      {std::string(10000, 'n'), std::string(180, 'n')},
      {std::string(300, '\x07'), "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in.substr(0, 60);
}

// A taken name gets -1, -2 and so on before its extension, or at the end when it has none.
TEST(UniquePath, Numbering) {
  TempDir d;
  EXPECT_EQ(uniquePath(d.path(), "report.pdf"), d.path() + "/report.pdf");
  std::ofstream(d.path() + "/report.pdf");
  EXPECT_EQ(uniquePath(d.path(), "report.pdf"), d.path() + "/report-1.pdf");
  std::ofstream(d.path() + "/report-1.pdf");
  EXPECT_EQ(uniquePath(d.path(), "report.pdf"), d.path() + "/report-2.pdf");
  std::ofstream(d.path() + "/notes");
  EXPECT_EQ(uniquePath(d.path(), "notes"), d.path() + "/notes-1");
  // a dangling link counts as taken: it is never followed or replaced
  symlink("/nonexistent", (d.path() + "/link.txt").c_str());
  EXPECT_EQ(uniquePath(d.path(), "link.txt"), d.path() + "/link-1.txt");
}

TEST(Receiver, TransfersEndToEnd) {
  TempDir d;
  Receiver rx(d.path() + "/nested/attachments");
  for (int i = 0; i < 3; ++i) {
    // Each repeat with the same name lands on the next free name: report.pdf, report-1.pdf,
    // report-2.pdf.
    ASSERT_TRUE(rx.Begin("t", "report.pdf", 6, 100));
    // InFlight gives the declared size and whether a transfer is open.
    EXPECT_EQ(rx.InFlight(), (std::pair<int64_t, bool>{6, true}));
    ASSERT_TRUE(rx.Chunk("abc"));
    ASSERT_TRUE(rx.Chunk("def"));
    auto path = rx.End("t");
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_EQ(ReadFile(*path), "abcdef");
  }
  std::vector<std::string> want{"report-1.pdf", "report-2.pdf", "report.pdf"};
  std::vector<std::string> got;
  for (auto& e : fs::directory_iterator(d.path() + "/nested/attachments"))
    got.push_back(e.path().filename());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  struct stat st;
  ASSERT_EQ(stat((d.path() + "/nested/attachments/report.pdf").c_str(), &st), 0);
  // Received files are readable and writable by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((d.path() + "/nested").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and at once restored.
  mode_t mask = umask(0);
  umask(mask);
  // Created folders get 0755 less the umask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  // zero-byte file
  ASSERT_TRUE(rx.Begin("z", "empty", 0, 100));
  auto empty = rx.End("z");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*empty), 0u);
  // After End nothing is in flight, and the size reads 0.
  EXPECT_EQ(rx.InFlight(), (std::pair<int64_t, bool>{0, false}));
}

TEST(Receiver, ErrorsLeaveNothingBehind) {
  TempDir d;
  Receiver rx(d.path());
  auto err = [](const Status& s) { return s ? std::string("ok") : s.error().message(); };

  EXPECT_EQ(err(rx.Chunk("x")), "no transfer in progress");
  EXPECT_EQ(err(rx.Begin("a", "f", -1, 100)), "invalid size -1");
  // The limit is in bytes and printed in MB: 1073741824 / 1048576 = 1024, and one byte more is
  // refused.
  EXPECT_EQ(err(rx.Begin("a", "f", 1073741825, 1073741824)),
            "file is 1073741825 bytes \u2014 the limit is 1024 MB");
  EXPECT_TRUE(d.Names().empty());

  ASSERT_TRUE(rx.Begin("a", "f", 4, 100));
  // Data past the declared size aborts the transfer and removes the temporary file.
  EXPECT_EQ(err(rx.Chunk("abcde")), "more data than declared \u2014 transfer aborted");
  EXPECT_TRUE(d.Names().empty());
  EXPECT_FALSE(rx.InFlight().second);

  ASSERT_TRUE(rx.Begin("a", "f", 4, 100));
  ASSERT_TRUE(rx.Chunk("abc"));
  auto shortEnd = rx.End("a");
  ASSERT_FALSE(shortEnd);
  EXPECT_EQ(shortEnd.error().message(), "received 3 of 4 bytes");
  EXPECT_TRUE(d.Names().empty());

  ASSERT_TRUE(rx.Begin("a", "f", 4, 100));
  // An End with the wrong id also drops the open transfer, so the later End("a") fails as well.
  auto wrongId = rx.End("b");
  ASSERT_FALSE(wrongId);
  EXPECT_EQ(wrongId.error().message(), "no matching transfer in progress");
  EXPECT_TRUE(d.Names().empty());
  EXPECT_EQ(rx.End("a").error().message(), "no matching transfer in progress");

  // a new Begin mid-transfer removes the earlier temporary file
  ASSERT_TRUE(rx.Begin("a", "first", 4, 100));
  ASSERT_EQ(d.Names().size(), 1u);
  EXPECT_TRUE(d.Names()[0].starts_with(".first.") && d.Names()[0].ends_with(".part"));
  ASSERT_TRUE(rx.Begin("b", "second", 1, 100));
  ASSERT_EQ(d.Names().size(), 1u);
  EXPECT_TRUE(d.Names()[0].starts_with(".second."));
  rx.Abort();
  EXPECT_TRUE(d.Names().empty());

  // the folder cannot be created (a file stands in the way)
  std::ofstream(d.path() + "/blocker");
  Receiver blocked(d.path() + "/blocker/sub");
  auto st = blocked.Begin("a", "f", 1, 100);
  ASSERT_FALSE(st);
  // The error names the folder that could not be created.
  EXPECT_TRUE(st.error().message().starts_with("cannot create " + d.path() + "/blocker/sub: "))
      << st.error().message();
}

TEST(Receiver, RenameNeverReplacesAFileThatAppearedMeanwhile) {
  TempDir d;
  Receiver rx(d.path());
  int raced = 0;
  // The hook runs before each rename attempt with the chosen path. Taking that name twice pushes
  // the file to doc-2.txt, and neither doc.txt nor doc-1.txt is replaced.
  rx.setBeforeRenameHook([&](const std::string& chosen) {
    if (raced++ < 2) std::ofstream(chosen) << "theirs";  // someone takes the name first
  });
  ASSERT_TRUE(rx.Begin("a", "doc.txt", 4, 100));
  ASSERT_TRUE(rx.Chunk("mine"));
  auto path = rx.End("a");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, d.path() + "/doc-2.txt");
  EXPECT_EQ(ReadFile(d.path() + "/doc.txt"), "theirs");
  EXPECT_EQ(ReadFile(d.path() + "/doc-1.txt"), "theirs");
  EXPECT_EQ(ReadFile(*path), "mine");
}

TEST(Receiver, DiskFullIsAWriteErrorAndCleansUp) {
  TempDir d;
  Receiver rx(d.path());
  // A file-size limit stands in for a full disk: writes beyond it fail.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // A 4096-byte size limit makes the 8192-byte chunk fail to write.
  small.rlim_cur = 4096;
  // SIGXFSZ is ignored so that an over-limit write returns an error instead of ending the process.
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ASSERT_TRUE(rx.Begin("a", "big.bin", 8192, 1 << 20));
  Status st = rx.Chunk(std::string(8192, 'x'));
  // The limit is restored before any assertion can stop the test.
  setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write failed: write ")) << st.error().message();
  EXPECT_TRUE(d.Names().empty());
  // The failed write removes the temporary file and leaves no transfer open.
  EXPECT_FALSE(rx.InFlight().second);
}

}  // namespace
}  // namespace vantrel
