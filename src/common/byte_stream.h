// Sequential byte streams: the archive, the files added to it, the files extracted. A stream
// reads from a ByteSource or writes to a ByteSink (an open file, memory, a caller's callbacks)
// through a buffer of its own, so a byte costs no call and the source or sink is asked once per
// buffer. Nothing seeks but the library's reader; the position is counted here, so it is exact
// past 2^32 and costs no system call. (The one write behind the position, ByteWriter::writeAt,
// goes to the sink at once.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tarn {

// Where a ByteReader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `count` (> 0) bytes into `data`: how many, 0 only at the end, or -1 with the
  // system's reason (errno, never 0) in `error`. Fewer than asked is no end.
  virtual std::ptrdiff_t read(std::uint8_t* data, std::size_t count, int& error) = 0;
  // Moves to `offset` from the start, where the next read begins; false where it cannot.
  virtual bool seek(std::int64_t offset) {
    static_cast<void>(offset);
    return false;
  }
  // Whether seek() can work: the bytes can be read again from anywhere.
  virtual bool seekable() const { return false; }
  // The size of a regular file, known before reading it; else -1.
  virtual std::int64_t fileSize() const { return -1; }
  // The open file, for what the system tells of it; else null.
  virtual const platform::Handle* file() const { return nullptr; }
};

// Where a ByteWriter's bytes go. Each call returns 0, or the system's reason (errno) for failing.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all `count` bytes, in order after those before.
  virtual int write(const std::uint8_t* data, std::size_t count) = 0;
  // Writes `count` bytes at `offset`, among those written already.
  virtual int writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count);
  // Puts what is written on the disk, where there is one.
  virtual int sync() { return 0; }
  // Lets go of the file; its last chance to fail. The destructor lets go unchecked.
  virtual int close() { return 0; }
};

// The open `file`, which the source owns and closes.
std::unique_ptr<ByteSource> fileSource(platform::Handle file);
// The file at `path`, opened for reading as the user names it (through links); null, with errno
// set, where it cannot be opened.
std::unique_ptr<ByteSource> openFileSource(const std::string& path);
// `size` bytes at `data`, which must outlive the source; they can be read again from anywhere.
// Memory has no file size.
std::unique_ptr<ByteSource> memorySource(const void* data, std::size_t size);
// The open `file`, which the sink owns and closes.
std::unique_ptr<ByteSink> fileSink(platform::Handle file);

// Appends to `bytes`, which must outlive the sink; writeAt() writes over what it holds.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  int write(const std::uint8_t* data, std::size_t count) override;
  int writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count) override;

 private:
  std::vector<std::uint8_t>& bytes_;
};

// Reads its source strictly in sequence (or, where the source can seek, from where it is moved to)
// and owns it: the source goes with the reader. A read error is kept, never thrown: the reader
// then stands at its end, failed() says so, and error() says why.
class ByteReader {
 public:
  // Bytes the buffer holds, read from the source at once: a large read is a cheap one.
  static constexpr std::size_t kBufferSize = 1 << 16;

  explicit ByteReader(std::unique_ptr<ByteSource> source) : source_(std::move(source)) {}
  ByteReader(ByteReader&& other) noexcept { *this = std::move(other); }
  ByteReader& operator=(ByteReader&& other) noexcept;
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;

  // The next byte, or -1 at the end of the source or after a read error.
  int get() {
    if (next_ == end_) [[unlikely]]
      return refill();
    return *next_++;
  }

  // Reads up to `count` bytes; fewer only at the end of the source or after a read error.
  std::size_t read(std::uint8_t* data, std::size_t count);

  // Bytes read so far (or the offset moved to).
  std::int64_t position() const { return start_ + (next_ - buffer_.get()); }
  // The size of the file if it is a regular one, else -1; asks the system.
  std::int64_t fileSize() const { return source_ ? source_->fileSize() : -1; }
  // Moves to `offset` from the start, for a reader that can go back; false where the source
  // cannot seek. The end and the error are cleared.
  bool seek(std::int64_t offset);
  // Whether seek() can work: the source is one that can be read again from anywhere.
  bool seekable() const { return source_ && source_->seekable(); }
  // Whether a read has met the end of the source (or an error); it stays set until a seek.
  bool reachedEnd() const { return reachedEnd_; }
  // Whether a read failed for another reason than the end of the source.
  bool failed() const { return error_ != 0; }
  // The open file, for what the system tells of it; null for memory and callbacks.
  const platform::Handle* file() const { return source_ ? source_->file() : nullptr; }
  // Why the first failed read failed (errno), once failed().
  int error() const { return error_; }

  // For a file being added, as it is opened: notes its size and modification time, and reads no
  // further than that size, which the entry then holds at most, so that a file written to while
  // it is read is not read for as long as it grows. A file whose size is 0 (those of /proc tell
  // none) is read to its end.
  void watchForChanges();
  // Once the end is reached: whether the file changed while it was read, as far as the system
  // tells: fewer bytes than its size, more, or a size or modification time that is no longer the
  // one noted. False for a file not watched.
  bool changedWhileRead() const;

  // Lets go of the source; the reader then stands at its end.
  void close();

 private:
  // Fills the buffer from the source, and returns its first byte as get() does.
  int refill();
  // Reads from the source until `count` bytes or its end; how many.
  std::size_t readSource(std::uint8_t* data, std::size_t count);
  // The bytes that may still be read before the size noted (all of `count` for a file not
  // watched).
  std::size_t allowed(std::size_t count) const;
  // At the size noted: the end, and whether a byte lies beyond it.
  int atLimit();

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // made at the first read
  std::uint8_t* next_ = nullptr;            // the next byte in the buffer
  std::uint8_t* end_ = nullptr;             // behind the last byte read into it
  std::int64_t start_ = 0;                  // the offset of the buffer's first byte
  bool reachedEnd_ = false;
  int error_ = 0;
  // watchForChanges(): the bytes that are read at most, and what the system said of the file.
  std::int64_t limit_ = -1;
  bool watched_ = false;
  bool grew_ = false;
  platform::FileInfo watchedInfo_;
};

// Writes its sink strictly in sequence and owns it. Every write, flush, sync and close is
// checked: the first failure throws a Failure of TARN_E_WRITE with `name` and the system's reason,
// which ends the run (and removes the file if the run holds it as unfinished, see
// unfinished_file.h).
class ByteWriter {
 public:
  static constexpr std::size_t kBufferSize = 1 << 16;

  ByteWriter(std::unique_ptr<ByteSink> sink, std::string name)
      : sink_(std::move(sink)), name_(std::move(name)) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  // Lets go of the sink if close() has not, dropping what is buffered: only a run that unwinds
  // comes here, and it keeps nothing it wrote.
  ~ByteWriter() = default;

  void put(std::uint8_t byte) {
    if (next_ == end_) [[unlikely]]
      makeRoom();
    *next_++ = byte;
  }
  void write(const std::uint8_t* data, std::size_t count);
  // Writes a 32-bit value as four bytes, most significant first.
  void writeBE32(std::uint32_t value) {
    put(static_cast<std::uint8_t>(value >> 24));
    put(static_cast<std::uint8_t>(value >> 16));
    put(static_cast<std::uint8_t>(value >> 8));
    put(static_cast<std::uint8_t>(value));
  }

  // Bytes written so far, counting those still buffered.
  std::int64_t position() const { return flushed_ + (next_ - buffer_.get()); }
  const std::string& name() const { return name_; }

  // Pushes buffered bytes to the sink.
  void flush();
  // Pushes buffered bytes to the sink and the file to the disk.
  void sync();
  // Writes `count` bytes at `offset`, among those already written, straight to the sink; the
  // position does not change. Buffered bytes are pushed to the sink first.
  void writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count);
  // Flushes and lets go of the sink.
  void close();

 private:
  // Flushes a full buffer, or makes the buffer at the first byte.
  void makeRoom();
  [[noreturn]] void fail(int error);

  std::unique_ptr<ByteSink> sink_;
  std::string name_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // made at the first byte
  std::uint8_t* next_ = nullptr;            // where the next byte goes
  std::uint8_t* end_ = nullptr;             // behind the buffer
  std::int64_t flushed_ = 0;                // bytes handed to the sink
};

// Reads a 32-bit big-endian value as a signed number. There is no end-of-file test: a byte that
// cannot be read counts as -1, so a value cut short by the end of the file is negative whenever
// the bytes that were read are all 0x00. The readers rely on these values.
inline std::int32_t readBE32(ByteReader& in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value * 256 + static_cast<std::uint32_t>(in.get());
  return static_cast<std::int32_t>(value);
}

}  // namespace tarn
