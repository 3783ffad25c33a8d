/*
 * Checks the terminal pairing code and the box printed around it. The rendered half-block QR text
 * is turned back into a PGM image and read with zbarimg, which must return exactly the pairing
 * payload. SessionIdentityFromDraws maps two numbers to a "qor-N" session id and a four-digit,
 * zero-padded PIN, and PairingPayload joins them behind "QOR|". Random identities from
 * NewSessionIdentity are checked only for their shape.
 */
#include "app/pairing_box.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "support/process.h"

namespace vantrel {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the empty piece after a final newline. A leading newline still gives an empty
  // first line.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Code points of a UTF-8 line.
size_t Width(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a three-byte block
  // character counts as 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Turns the half-block text back into pixels (block = light = white) and
// writes a PGM image, four pixels per module.
std::string WriteImage(const std::string& qrText) {
  auto lines = Lines(qrText);
  std::vector<std::vector<bool>> light;  // module rows
  // Each text line holds two module rows: a full block lights both, an upper half lights the top
  // and a lower half lights the bottom.
  for (const auto& line : lines) {
    std::vector<bool> upper, lower;
    for (size_t i = 0; i < line.size();) {
      unsigned char c = line[i];
      if (c == ' ') {
        upper.push_back(false), lower.push_back(false), i += 1;
        continue;
      }
      // Every non-space glyph is taken as three UTF-8 bytes, the length of each block character.
      std::string g = line.substr(i, 3);
      i += 3;
      upper.push_back(g == "\u2588" || g == "\u2580");
      lower.push_back(g == "\u2588" || g == "\u2584");
    }
    light.push_back(upper);
    light.push_back(lower);
  }
  const int scale = 4;
  // The image width comes from the first row, so every row must have the same number of modules.
  int w = static_cast<int>(light[0].size()) * scale, h = static_cast<int>(light.size()) * scale;
  std::string path = testing::TempDir() + "/qr_" + std::to_string(getpid()) + ".pgm";
  std::ofstream f(path, std::ios::binary);
  // Binary PGM header (magic, width, height, maximum 255), followed by one byte per pixel.
  f << "P5\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.put(light[y / scale][x / scale] ? char(255) : char(0));
  return path;
}

TEST(PairingBox, QRDecodesToThePairingPayload) {
  // The draws include the ends of both ranges (0, 99999 and 9999) as well as a fresh random
  // identity.
  for (auto id : {SessionIdentityFromDraws(0, 7), SessionIdentityFromDraws(99999, 9999),
                  SessionIdentityFromDraws(12345, 42), NewSessionIdentity()}) {
    std::string path = WriteImage(RenderQRHalfBlocks(PairingPayload(id)));
    auto r = testsupport::RunProcess({"/usr/bin/zbarimg", "--raw", "-q", path});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // zbarimg in raw mode prints only the decoded text, followed by a newline.
    EXPECT_EQ(r.out, PairingPayload(id) + "\n");
    unlink(path.c_str());
  }
}

// The box is a blank line, three 50-code-point header lines indented two spaces, and a blank line.
// Then come the QR, the session and PIN line, a hint line and a final blank line.
TEST(PairingBox, LayoutAroundTheCode) {
  auto id = SessionIdentityFromDraws(7, 7);
  EXPECT_EQ(id.sessionID, "qor-7");
  EXPECT_EQ(id.pin, "0007");
  EXPECT_EQ(PairingPayload(id), "QOR|qor-7|0007");
  std::string box = PairingBox(id);
  auto lines = Lines(box);
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ(lines[0], "");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(lines[i].substr(0, 2), "  ");
    EXPECT_EQ(Width(lines[i]), 50u) << lines[i];
  }
  EXPECT_EQ(lines[4], "");
  std::string qr = RenderQRHalfBlocks(PairingPayload(id));
  EXPECT_EQ(box.substr(box.find(qr)), qr + "\n  Session: qor-7   PIN: 0007\n"
                                           "  (QR unreadable? Try a larger font or a dark "
                                           "terminal theme.)\n\n");
  // Quiet zone: the first line is all light, every line has the same width.
  auto qrLines = Lines(qr);
  for (const auto& l : qrLines) EXPECT_EQ(Width(l), Width(qrLines[0]));
  // A first QR line with no space means the top two module rows are all light.
  EXPECT_EQ(qrLines[0].find(' '), std::string::npos);
}

TEST(Identity, FreshDrawsAreWellFormed) {
  std::set<std::string> ids;
  for (int i = 0; i < 500; ++i) {
    auto id = NewSessionIdentity();
    ASSERT_EQ(id.pin.size(), 4u);
    ASSERT_EQ(id.sessionID.rfind("qor-", 0), 0u);
    std::string num = id.sessionID.substr(4);
    // The number after "qor-" has no leading zero unless it is exactly "0".
    ASSERT_TRUE(num == "0" || num[0] != '0') << id.sessionID;
    ASSERT_LE(std::stol(num), 99999);
    ids.insert(id.sessionID);
  }
  EXPECT_GT(ids.size(), 450u);  // 500 draws from 100000 values rarely collide
}

}  // namespace
}  // namespace vantrel
