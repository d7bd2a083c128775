#include "common/byte_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "common/failure.h"
#include "support/memory_stream.h"
#include "support/tarn_runner.h"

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

// A source over `bytes` that hands out at most `chunk` bytes a read, as a pipe does, and fails
// once `failAt` bytes are read.
class ChunkySource final : public ByteSource {
 public:
  ChunkySource(const std::string& bytes, std::size_t chunk, std::size_t failAt = SIZE_MAX)
      : bytes_(bytes), chunk_(chunk), failAt_(failAt) {}
  std::ptrdiff_t read(std::uint8_t* data, std::size_t count, int& error) override {
    if (at_ >= failAt_) {
      error = EIO;
      return -1;
    }
    const std::size_t n = std::min({count, chunk_, bytes_.size() - at_, failAt_ - at_});
    bytes_.copy(reinterpret_cast<char*>(data), n, at_);
    at_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool seek(std::int64_t offset) override {
    at_ = static_cast<std::size_t>(offset);
    return true;
  }
  bool seekable() const override { return true; }

 private:
  const std::string& bytes_;
  std::size_t chunk_;
  std::size_t failAt_;
  std::size_t at_ = 0;
};

// Gets, reads of every size (some past the buffer, some past the end) and seeks, in a seeded
// mix, see the source's bytes at the position they claim, whatever the source's reads return.
TEST(ByteReaderBuffer, EveryMixOfGetReadAndSeekSeesTheSourceAsItIs) {
  const std::string bytes = testing::randomBytes(3 * ByteReader::kBufferSize + 1234, 61);
  for (const std::size_t chunk :
       {std::size_t{1}, std::size_t{7}, ByteReader::kBufferSize, std::size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    ByteReader in(std::make_unique<ChunkySource>(bytes, chunk));
    std::mt19937 random(static_cast<std::uint32_t>(chunk));
    std::int64_t at = 0;
    for (int step = 0; step < 400; ++step) {
      const auto end = static_cast<std::int64_t>(bytes.size());
      switch (random() % 4) {
        case 0: {
          const int c = in.get();
          EXPECT_EQ(c, at < end ? static_cast<std::uint8_t>(bytes[at]) : -1);
          at = std::min(at + 1, end);
          break;
        }
        case 1:
        case 2: {
          // Small reads inside the buffer, or up to twice its size.
          const std::size_t want = random() % (random() % 2 ? 300 : 2 * ByteReader::kBufferSize);
          std::string got(want, '\0');
          const std::size_t n = in.read(reinterpret_cast<std::uint8_t*>(got.data()), want);
          const std::size_t left = static_cast<std::size_t>(end - at);
          ASSERT_EQ(n, std::min(want, left));
          EXPECT_EQ(got.substr(0, n), bytes.substr(static_cast<std::size_t>(at), n));
          at += static_cast<std::int64_t>(n);
          break;
        }
        default: {
          // Mostly near where it stands, so that many a seek lands inside the buffer.
          const std::int64_t to = random() % 2
                                      ? std::clamp<std::int64_t>(at - 100 + random() % 200, 0, end)
                                      : static_cast<std::int64_t>(random() % (bytes.size() + 1));
          ASSERT_TRUE(in.seek(to));
          at = to;
          EXPECT_FALSE(in.reachedEnd());
        }
      }
      ASSERT_EQ(in.position(), at);
      EXPECT_FALSE(in.failed());
    }
  }
}

// A read error is kept: the reader stands at its end with the system's reason, and reads no more
// until it is moved; where nothing was read the position stays exact.
TEST(ByteReaderBuffer, AReadErrorIsKeptWithItsReason) {
  const std::string bytes = testing::randomBytes(200000, 62);
  for (const std::size_t failAt : {std::size_t{0}, std::size_t{5}, std::size_t{150001}}) {
    SCOPED_TRACE(failAt);
    ByteReader in(std::make_unique<ChunkySource>(bytes, 1000, failAt));
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(in.read(reinterpret_cast<std::uint8_t*>(got.data()), got.size()), failAt);
    EXPECT_EQ(got.substr(0, failAt), bytes.substr(0, failAt));
    EXPECT_TRUE(in.reachedEnd());
    EXPECT_TRUE(in.failed());
    EXPECT_EQ(in.error(), EIO);
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(in.position(), static_cast<std::int64_t>(failAt));
  }
  // A source that cannot seek is not moved, not even to where it stands.
  class Unseekable final : public ByteSource {
    std::ptrdiff_t read(std::uint8_t*, std::size_t, int&) override { return 0; }
  };
  ByteReader fifo(std::make_unique<Unseekable>());
  EXPECT_FALSE(fifo.seek(0));
}

// A sink that takes `room` bytes and then fails with ENOSPC, keeping what it took and counting
// the writes asked of it.
class FullSink final : public ByteSink {
 public:
  FullSink(std::string& bytes, std::size_t room, int& writes)
      : bytes_(bytes), room_(room), writes_(writes) {}
  int write(const std::uint8_t* data, std::size_t count) override {
    ++writes_;
    if (bytes_.size() + count > room_) return ENOSPC;
    bytes_.append(reinterpret_cast<const char*>(data), count);
    return 0;
  }

 private:
  std::string& bytes_;
  std::size_t room_;
  int& writes_;
};

// Puts and writes of every size, and a write behind the position, leave the sink with the bytes
// in order and the position exact.
TEST(ByteWriterBuffer, EveryMixOfPutAndWriteArrivesInOrder) {
  const std::string bytes = testing::randomBytes(5 * ByteWriter::kBufferSize, 63);
  std::vector<std::uint8_t> sunk;
  auto out = std::make_unique<ByteWriter>(std::make_unique<MemorySink>(sunk), "memory");
  std::mt19937 random(64);
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (random() % 2) {
      out->put(static_cast<std::uint8_t>(bytes[at++]));
    } else {
      const std::size_t n = std::min<std::size_t>(
          bytes.size() - at, random() % (random() % 2 ? 100 : 2 * ByteWriter::kBufferSize));
      out->write(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, n);
      at += n;
    }
    ASSERT_EQ(out->position(), static_cast<std::int64_t>(at));
  }
  const std::uint8_t header[3] = {'h', 'd', 'r'};
  out->writeAt(1, header, 3);
  out->close();
  std::string expected = bytes;
  expected.replace(1, 3, "hdr");
  EXPECT_EQ(std::string(sunk.begin(), sunk.end()), expected);
}

// The first failed write, whether a byte fills the buffer, a large write goes straight through
// or the close flushes the last bytes, is a write failure with the writer's name and the
// system's reason.
TEST(ByteWriterBuffer, AFailedWriteThrowsWithTheNameAndReason) {
  const std::string bytes = testing::randomBytes(3 * ByteWriter::kBufferSize, 65);
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const struct {
    const char* what;
    std::size_t room;
    void (*fill)(ByteWriter&, const std::uint8_t*);
  } kCases[] = {
      {"put", 100,
       [](ByteWriter& w, const std::uint8_t* d) {
         for (std::size_t i = 0; i <= ByteWriter::kBufferSize; ++i) w.put(d[i]);
       }},
      {"write", ByteWriter::kBufferSize,
       [](ByteWriter& w, const std::uint8_t* d) { w.write(d, 2 * ByteWriter::kBufferSize); }},
      {"close", 10, [](ByteWriter& w, const std::uint8_t* d) { w.write(d, 11); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string sunk;
    int writes = 0;
    ByteWriter out(std::make_unique<FullSink>(sunk, c.room, writes), "arch.trn");
    try {
      c.fill(out, data);
      out.close();
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.code, TARN_E_WRITE);
      EXPECT_EQ(failure.error, ENOSPC);
      EXPECT_EQ(failure.path, "arch.trn");
    }
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(sunk, "");
  }
}

}  // namespace
}  // namespace tarn
