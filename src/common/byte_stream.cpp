/*
 * Buffers reads and writes between the program and a source or sink, which is either a platform
 * file handle or memory. A reader serves bytes from its buffer, refills it from the source and
 * passes large requests straight through; it can also note a regular file's size and times, stop
 * at that size and tell later whether the file changed. A writer gathers bytes and hands them to
 * its sink in order. Sources and sinks return error codes; the reader keeps its error as state,
 * while the writer throws a Failure.
 */
#include "common/byte_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/failure.h"

namespace tarn {

namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(platform::Handle file) : file_(std::move(file)) {}

  std::ptrdiff_t read(std::uint8_t* data, std::size_t count, int& error) override {
    return platform::read(file_, data, count, error);
  }
  bool seek(std::int64_t offset) override { return platform::seek(file_, offset) == 0; }
  bool seekable() const override { return platform::seekable(file_); }
  // Gives -1 where no size can be relied on: the query failed, or the handle is a pipe, device or
  // other non-regular file.
  std::int64_t fileSize() const override {
    platform::FileInfo info;
    if (platform::infoOf(file_, info) != 0 || info.kind != platform::FileKind::regular) return -1;
    return info.size;
  }
  const platform::Handle* file() const override { return &file_; }

 private:
  platform::Handle file_;
};

// Reads the caller's bytes in place without copying them, so they must outlive the source.
class MemorySource final : public ByteSource {
 public:
  MemorySource(const void* data, std::size_t size)
      : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}

  std::ptrdiff_t read(std::uint8_t* data, std::size_t count, int&) override {
    const std::size_t n = std::min(count, size_ - at_);
    // At the end `n` is 0, which the reader takes as the end of input. The test also keeps a null
    // `data_` of an empty source away from memcpy.
    if (n > 0) std::memcpy(data, data_ + at_, n);
    at_ += n;
    return static_cast<std::ptrdiff_t>(n);
  }
  bool seek(std::int64_t offset) override {
    if (offset < 0) return false;
    // Past the end reads as the end, as a file does.
    at_ = std::min(static_cast<std::size_t>(offset), size_);
    return true;
  }
  bool seekable() const override { return true; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class FileSink final : public ByteSink {
 public:
  explicit FileSink(platform::Handle file) : file_(std::move(file)) {}

  int write(const std::uint8_t* data, std::size_t count) override {
    return platform::write(file_, data, count);
  }
  int writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count) override {
    return platform::writeAt(file_, offset, data, count);
  }
  int sync() override { return platform::sync(file_); }
  int close() override { return file_.close(); }

 private:
  platform::Handle file_;
};

}  // namespace

// The default for a sink that cannot go back to bytes it has already taken.
int ByteSink::writeAt(std::int64_t, const std::uint8_t*, std::size_t) { return ESPIPE; }

std::unique_ptr<ByteSource> fileSource(platform::Handle file) {
  return std::make_unique<FileSource>(std::move(file));
}

std::unique_ptr<ByteSource> openFileSource(const std::string& path) {
  platform::Handle file;
  if (const int error = platform::openForReading(path, file); error != 0) {
    // The null result carries no reason, so the caller finds it in errno.
    errno = error;
    return nullptr;
  }
  return fileSource(std::move(file));
}

std::unique_ptr<ByteSource> memorySource(const void* data, std::size_t size) {
  return std::make_unique<MemorySource>(data, size);
}

std::unique_ptr<ByteSink> fileSink(platform::Handle file) {
  return std::make_unique<FileSink>(std::move(file));
}

int MemorySink::write(const std::uint8_t* data, std::size_t count) {
  bytes_.insert(bytes_.end(), data, data + count);
  return 0;
}

int MemorySink::writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count) {
  // Only bytes already written can be replaced; the sink never grows here. With 12 bytes held, 4
  // bytes at offset 8 fit, but at offset 9 they are refused.
  if (offset < 0 || static_cast<std::size_t>(offset) + count > bytes_.size()) return ESPIPE;
  std::memcpy(bytes_.data() + offset, data, count);
  return 0;
}

ByteReader& ByteReader::operator=(ByteReader&& other) noexcept {
  source_ = std::move(other.source_);
  buffer_ = std::move(other.buffer_);
  // The buffer's memory keeps its address when its ownership moves, so the pointers stay valid
  // here. The other reader's are cleared, as it no longer owns what they point into.
  next_ = std::exchange(other.next_, nullptr);
  end_ = std::exchange(other.end_, nullptr);
  start_ = other.start_;
  reachedEnd_ = other.reachedEnd_;
  error_ = other.error_;
  limit_ = other.limit_;
  watched_ = other.watched_;
  grew_ = other.grew_;
  watchedInfo_ = other.watchedInfo_;
  return *this;
}

// Cuts a request to what is left before the noted size; a negative `limit_` means there is none.
// With a limit of 100 and the position at 90, a request for 64 gives 10, and at 100 it gives 0.
std::size_t ByteReader::allowed(std::size_t count) const {
  if (limit_ < 0) return count;
  return static_cast<std::size_t>(std::min<std::int64_t>(
      static_cast<std::int64_t>(count), std::max<std::int64_t>(limit_ - position(), 0)));
}

int ByteReader::atLimit() {
  if (!reachedEnd_) {
    std::uint8_t beyond = 0;
    int error = 0;
    // One byte is asked for past the noted size, only to learn whether the file has grown. It is
    // not handed to the caller, who sees the end either way.
    const std::ptrdiff_t n = source_ ? source_->read(&beyond, 1, error) : 0;
    grew_ = n > 0;
    if (n < 0) error_ = error != 0 ? error : EIO;
    reachedEnd_ = true;
  }
  return -1;
}

void ByteReader::watchForChanges() {
  const platform::Handle* const open = file();
  if (open == nullptr || platform::infoOf(*open, watchedInfo_) != 0 ||
      watchedInfo_.kind != platform::FileKind::regular) {
    return;
  }
  watched_ = true;
  // A regular file that reports size 0 gets no limit and is read until its source ends, so
  // `changedWhileRead` does not hold its position against a size either.
  if (watchedInfo_.size > 0) limit_ = position() + watchedInfo_.size;
}

bool ByteReader::changedWhileRead() const {
  if (!watched_) return false;
  // Either more bytes lay beyond the noted size, or reading stopped somewhere other than at it.
  // This needs no further query; the size and time comparison below catches a file rewritten at
  // the same length.
  if (grew_ || (watchedInfo_.size > 0 && position() != limit_)) return true;
  platform::FileInfo now;
  if (file() == nullptr || platform::infoOf(*file(), now) != 0) return false;
  return now.size != watchedInfo_.size || now.seconds != watchedInfo_.seconds ||
         now.nanoseconds != watchedInfo_.nanoseconds;
}

std::size_t ByteReader::readSource(std::uint8_t* data, std::size_t count) {
  std::size_t done = 0;
  // A source may return fewer bytes than asked, so it is asked again until the count is met or it
  // reports an end or a failure.
  while (done < count && !reachedEnd_) {
    int error = 0;
    const std::ptrdiff_t n =
        source_ ? source_->read(data + done, count - done, error) : std::ptrdiff_t{0};
    if (n > 0 && static_cast<std::size_t>(n) <= count - done) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // The end, stuck, or a failure; a source that claims more than it was asked for fails.
    reachedEnd_ = true;
    if (n != 0) error_ = error != 0 ? error : EIO;
  }
  return done;
}

int ByteReader::refill() {
  if (reachedEnd_) return -1;
  const std::size_t want = allowed(kBufferSize);
  if (want == 0) return atLimit();
  // Taken before the pointers are reset, since the position depends on how far `next_` has moved
  // through the old contents.
  start_ = position();
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
  next_ = buffer_.get();
  end_ = next_;
  int error = 0;
  const std::ptrdiff_t n = source_ ? source_->read(next_, want, error) : 0;
  if (n <= 0 || static_cast<std::size_t>(n) > want) {
    reachedEnd_ = true;
    if (n != 0) error_ = error != 0 ? error : EIO;
    return -1;
  }
  end_ = next_ + n;
  return *next_++;
}

std::size_t ByteReader::read(std::uint8_t* data, std::size_t wanted) {
  // Up to the size noted: a read that stops there meets the end, and learns what lies beyond.
  const std::size_t count = allowed(wanted);
  std::size_t done = 0;
  while (done < count) {
    if (next_ != end_) {
      const std::size_t n = std::min(count - done, static_cast<std::size_t>(end_ - next_));
      std::memcpy(data + done, next_, n);
      next_ += n;
      done += n;
      continue;
    }
    // Reached only with the buffer drained, so bytes read directly follow the buffered ones in
    // order. A shorter remainder goes through `refill`, which returns one byte and leaves the
    // others for the next round.
    if (count - done >= kBufferSize) {
      // Straight into the caller's memory: the buffer, empty, stays behind the bytes read.
      start_ = position();
      next_ = end_ = buffer_.get();
      const std::size_t n = readSource(data + done, count - done);
      start_ += static_cast<std::int64_t>(n);
      done += n;
      break;
    }
    const int c = refill();
    if (c < 0) break;
    data[done++] = static_cast<std::uint8_t>(c);
  }
  // True only when the limit cut the request and everything up to it arrived; had the source ended
  // earlier, `done` would be below `count`.
  if (done == count && count < wanted) atLimit();
  return done;
}

bool ByteReader::seek(std::int64_t offset) {
  if (!seekable()) return false;
  const std::int64_t filled = end_ - buffer_.get();
  // With `start_` at 100 and 50 bytes in the buffer, offset 120 moves `next_` to index 20 without
  // touching the source. Offset 150 is accepted too: the buffer is then used up and the next read
  // refills it. After an error the source is always repositioned instead, which clears the error.
  if (error_ == 0 && offset >= start_ && offset <= start_ + filled) {
    // Among the bytes in the buffer: the source stands behind them already.
    next_ = buffer_.get() + (offset - start_);
    reachedEnd_ = false;
    return true;
  }
  if (!source_->seek(offset)) return false;
  start_ = offset;
  next_ = end_ = buffer_.get();
  reachedEnd_ = false;
  error_ = 0;
  return true;
}

void ByteReader::close() {
  source_.reset();
  // The position is saved while the buffer still exists, because the pointers it is worked out
  // from are dropped next.
  start_ = position();
  buffer_.reset();
  next_ = end_ = nullptr;
  reachedEnd_ = true;
}

void ByteWriter::makeRoom() {
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(kBufferSize);
    next_ = buffer_.get();
    end_ = next_ + kBufferSize;
    return;
  }
  flush();
}

void ByteWriter::write(const std::uint8_t* data, std::size_t count) {
  if (count <= static_cast<std::size_t>(end_ - next_)) {
    // Before the first write both pointers are null, and an empty write lands here without calling
    // memcpy on them.
    if (count > 0) std::memcpy(next_, data, count);
    next_ += count;
    return;
  }
  // Earlier bytes must reach the sink before these, above all when these bypass the buffer.
  flush();
  if (count >= kBufferSize) {
    // Straight from the caller's memory.
    if (const int error = sink_->write(data, count); error != 0) fail(error);
    flushed_ += static_cast<std::int64_t>(count);
    return;
  }
  // Allocates the buffer on first use; otherwise it has just been emptied, and the flush inside
  // finds nothing to do.
  makeRoom();
  std::memcpy(next_, data, count);
  next_ += count;
}

void ByteWriter::flush() {
  if (!buffer_) return;
  const auto count = static_cast<std::size_t>(next_ - buffer_.get());
  if (count == 0) return;
  // Gone from the buffer whether the sink takes them or not: a failure is the run's end.
  next_ = buffer_.get();
  flushed_ += static_cast<std::int64_t>(count);
  if (const int error = sink_->write(buffer_.get(), count); error != 0) fail(error);
}

void ByteWriter::sync() {
  flush();
  if (const int error = sink_->sync(); error != 0) fail(error);
}

void ByteWriter::writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count) {
  // The bytes to be replaced may still be in the buffer, and the sink can only rewrite what it has
  // received.
  flush();
  if (const int error = sink_->writeAt(offset, data, count); error != 0) fail(error);
}

void ByteWriter::close() {
  if (!sink_) return;
  try {
    flush();
  } catch (...) {
    sink_.reset();  // a writer that failed to close is not closed again
    throw;
  }
  // The sink leaves the member before it is closed, so even if the close fails and throws, a
  // second call returns at once.
  const std::unique_ptr<ByteSink> sink = std::move(sink_);
  if (const int error = sink->close(); error != 0) fail(error);
}

void ByteWriter::fail(int error) {
  // Later writes would fail the same way; the first failure is the one report.
  throw Failure{TARN_E_WRITE, error != 0 ? error : EIO, name_};
}

}  // namespace tarn
