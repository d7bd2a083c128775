#include "common/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn {
namespace {

const std::uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(Crc32c, StandardCheckValues) {
  const std::string check = "123456789";
  EXPECT_EQ(crc32c(bytes(check), check.size()), 0xE3069283u);
  EXPECT_EQ(crc32cTables(0, bytes(check), check.size()), 0xE3069283u);
  EXPECT_EQ(crc32c(nullptr, 0), 0u);
  // 32 zero bytes and 32 bytes of 0xFF, as the iSCSI standard lists them.
  const std::vector<std::uint8_t> zeros(32, 0);
  const std::vector<std::uint8_t> ones(32, 0xFF);
  EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones.data(), ones.size()), 0x62A8AB43u);
}

// Both paths, at every length and alignment around their 8-byte steps, and in pieces.
TEST(Crc32c, PathsAndPiecesAgree) {
  std::vector<std::uint8_t> data(300);
  std::uint32_t x = 1;
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (std::size_t start = 0; start < 9; ++start) {
    for (std::size_t count = 0; start + count <= data.size(); count += 7) {
      const std::uint32_t whole = crc32c(data.data() + start, count);
      ASSERT_EQ(whole, crc32cTables(0, data.data() + start, count)) << start << " " << count;
      const std::size_t cut = count / 3;
      ASSERT_EQ(crc32c(crc32c(data.data() + start, cut), data.data() + start + cut, count - cut),
                whole);
    }
  }
}

}  // namespace
}  // namespace tarn
