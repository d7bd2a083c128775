/*
 * Checks that 32-bit values go out most significant byte first and read back the same, and what a
 * read gives when the input ends inside a value.
 */
#include "common/byte_stream.h"

#include <gtest/gtest.h>

#include "support/memory_stream.h"

namespace tarn {
namespace {

using testing::MemoryReader;
using testing::MemoryWriter;

TEST(BigEndian32, WritesMostSignificantFirstAndReadsBack) {
  MemoryWriter out;
  out.writer().writeBE32(1048576);
  out.writer().writeBE32(0xFEDCBA98);
  EXPECT_EQ(out.writer().position(), 8);
  const std::string bytes = out.contents();
  // The length is given because the zero bytes would otherwise end the literal early.
  EXPECT_EQ(bytes, std::string("\x00\x10\x00\x00\xFE\xDC\xBA\x98", 8));
  MemoryReader in(bytes);
  EXPECT_EQ(readBE32(in.reader()), 1048576);
  EXPECT_EQ(readBE32(in.reader()), static_cast<std::int32_t>(0xFEDCBA98));
  EXPECT_FALSE(in.reader().reachedEnd());
}

// A missing byte adds -1 at its own place, so one zero byte gives 0 - 65536 - 256 - 1 = -65793.
TEST(BigEndian32, MissingBytesCountAsMinusOne) {
  const struct {
    std::string bytes;
    std::int32_t value;
  } kCases[] = {
      {"", -(16777216 + 65536 + 256 + 1)},
      {std::string(1, '\0'), -(65536 + 256 + 1)},
      {std::string(3, '\0'), -1},
      {"\x01", 0x01000000 - 65536 - 256 - 1},  // positive: the bytes read were not all zero
  };
  for (const auto& c : kCases) {
    MemoryReader in(c.bytes);
    EXPECT_EQ(readBE32(in.reader()), c.value) << c.bytes.size();
    EXPECT_TRUE(in.reader().reachedEnd());
    EXPECT_EQ(in.reader().position(), static_cast<std::int64_t>(c.bytes.size()));
  }
}

}  // namespace
}  // namespace tarn
