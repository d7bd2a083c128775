// Sequential byte streams on files: the archive, the files added to it, the files extracted.
// Nothing seeks; the position is counted here, so it is exact past 2^32 and costs no system call.
// (The one write behind the position, ByteWriter::writeAt, goes through its own system call.)
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace tarn {

// Reads an open file strictly in sequence and owns it: the file is closed with the reader.
class ByteReader {
 public:
  explicit ByteReader(std::FILE* file) : file_(file) {}
  ByteReader(ByteReader&& other) noexcept
      : file_(std::exchange(other.file_, nullptr)),
        position_(other.position_),
        reachedEnd_(other.reachedEnd_),
        error_(other.error_),
        limit_(other.limit_),
        watched_(other.watched_),
        grew_(other.grew_),
        watchedSize_(other.watchedSize_),
        watchedSeconds_(other.watchedSeconds_),
        watchedNanoseconds_(other.watchedNanoseconds_) {}
  ByteReader(const ByteReader&) = delete;
  ByteReader& operator=(const ByteReader&) = delete;
  ~ByteReader() { close(); }

  // The next byte, or -1 at the end of the file or after a read error.
  int get() {
    if (position_ == limit_) [[unlikely]]
      return atLimit();
    // Unlocked: a stream belongs to one thread, and a locked call per byte would be the most
    // expensive part of reading once a run has started other threads.
    const int c = getc_unlocked(file_);
    if (c < 0) [[unlikely]] {
      noteEnd();
      return -1;
    }
    ++position_;
    return c;
  }

  // Reads up to `count` bytes; fewer only at the end of the file or after a read error.
  std::size_t read(std::uint8_t* data, std::size_t count);

  // Bytes read so far.
  std::int64_t position() const { return position_; }
  // The size of the file if it is a regular one, else -1; asks the system.
  std::int64_t fileSize() const;
  // Moves to `offset` from the start of the file, for a reader that can go back; false where the
  // file cannot seek. The end and the error are cleared.
  bool seek(std::int64_t offset);
  // Whether seek() can work: the file is one that can be read again from anywhere.
  bool seekable() const;
  // Whether a read has met the end of the file (or an error); it stays set.
  bool reachedEnd() const { return reachedEnd_; }
  // Whether a read failed for another reason than the end of the file.
  bool failed() const { return std::ferror(file_) != 0; }
  // The open file's descriptor, for what the system tells of it.
  int descriptor() const { return fileno(file_); }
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

  void close();

 private:
  void noteEnd();
  // At the size noted: the end, and whether a byte lies beyond it.
  int atLimit();

  std::FILE* file_;
  std::int64_t position_ = 0;
  bool reachedEnd_ = false;
  int error_ = 0;
  // watchForChanges(): the bytes that are read at most, and what the system said of the file.
  std::int64_t limit_ = -1;
  bool watched_ = false;
  bool grew_ = false;
  std::int64_t watchedSize_ = 0;
  std::int64_t watchedSeconds_ = 0;
  std::int64_t watchedNanoseconds_ = 0;
};

// Writes an open file strictly in sequence and owns it. Every write, flush, sync and close is
// checked: the first failure throws a Failure of TARN_E_WRITE with `name` and the system's reason,
// which ends the run (and removes the file if the run holds it as unfinished, see
// unfinished_file.h).
class ByteWriter {
 public:
  ByteWriter(std::FILE* file, std::string name) : file_(file), name_(std::move(name)) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;
  // Closes the file if close() has not; an unchecked close, for unwinding only.
  ~ByteWriter();

  void put(std::uint8_t byte) {
    if (putc_unlocked(byte, file_) == EOF) [[unlikely]]
      fail(errno);
    ++position_;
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
  std::int64_t position() const { return position_; }
  const std::string& name() const { return name_; }

  // Pushes buffered bytes to the file.
  void flush();
  // Pushes buffered bytes to the file and the file to the disk.
  void sync();
  // Writes `count` bytes at `offset`, among those already written, straight to the file; the
  // position does not change. Buffered bytes are pushed to the file first.
  void writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count);
  // Flushes and closes the file.
  void close();

 private:
  [[noreturn]] void fail(int error);

  std::FILE* file_;
  std::string name_;
  std::int64_t position_ = 0;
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
