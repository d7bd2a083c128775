#include "common/byte_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/failure.h"

namespace tarn {

std::size_t ByteReader::read(std::uint8_t* data, std::size_t count) {
  const bool limited = limit_ >= 0 && count > static_cast<std::uint64_t>(
                                                  std::max<std::int64_t>(limit_ - position_, 0));
  if (limited) count = static_cast<std::size_t>(std::max<std::int64_t>(limit_ - position_, 0));
  const std::size_t n = std::fread(data, 1, count, file_);
  position_ += static_cast<std::int64_t>(n);
  if (n < count) {
    noteEnd();
  } else if (limited) {
    atLimit();
  }
  return n;
}

int ByteReader::atLimit() {
  if (!reachedEnd_) {
    grew_ = getc_unlocked(file_) != EOF;
    noteEnd();
  }
  return -1;
}

void ByteReader::watchForChanges() {
  struct stat status {};
  if (fstat(fileno(file_), &status) != 0 || !S_ISREG(status.st_mode)) return;
  watched_ = true;
  watchedSize_ = static_cast<std::int64_t>(status.st_size);
  watchedSeconds_ = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  watchedNanoseconds_ = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  if (watchedSize_ > 0) limit_ = position_ + watchedSize_;
}

bool ByteReader::changedWhileRead() const {
  if (!watched_) return false;
  if (grew_ || (watchedSize_ > 0 && position_ != limit_)) return true;
  struct stat status {};
  if (fstat(fileno(file_), &status) != 0) return false;
  return static_cast<std::int64_t>(status.st_size) != watchedSize_ ||
         static_cast<std::int64_t>(status.st_mtim.tv_sec) != watchedSeconds_ ||
         static_cast<std::int64_t>(status.st_mtim.tv_nsec) != watchedNanoseconds_;
}

void ByteReader::noteEnd() {
  // errno still holds the failed read's reason.
  if (!reachedEnd_ && std::ferror(file_) != 0) error_ = errno;
  reachedEnd_ = true;
}

bool ByteReader::seek(std::int64_t offset) {
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  std::clearerr(file_);
  position_ = offset;
  reachedEnd_ = false;
  error_ = 0;
  return true;
}

bool ByteReader::seekable() const {
  struct stat status {};
  // A stream without a descriptor (memory, callbacks) seeks as its maker let it.
  if (fileno(file_) < 0) return ftello(file_) >= 0;
  return fstat(fileno(file_), &status) == 0 && S_ISREG(status.st_mode) && ftello(file_) >= 0;
}

std::int64_t ByteReader::fileSize() const {
  struct stat status {};
  if (fstat(fileno(file_), &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  return static_cast<std::int64_t>(status.st_size);
}

void ByteReader::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

ByteWriter::~ByteWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

void ByteWriter::write(const std::uint8_t* data, std::size_t count) {
  if (std::fwrite(data, 1, count, file_) != count) fail(errno);
  position_ += static_cast<std::int64_t>(count);
}

void ByteWriter::flush() {
  if (std::fflush(file_) != 0) fail(errno);
}

void ByteWriter::sync() {
  flush();
  if (fsync(fileno(file_)) != 0) fail(errno);
}

void ByteWriter::writeAt(std::int64_t offset, const std::uint8_t* data, std::size_t count) {
  flush();
  while (count > 0) {
    const ssize_t n = pwrite(fileno(file_), data, count, static_cast<off_t>(offset));
    if (n <= 0) fail(n < 0 ? errno : ENOSPC);
    data += n;
    count -= static_cast<std::size_t>(n);
    offset += n;
  }
}

void ByteWriter::close() {
  std::FILE* const file = file_;
  file_ = nullptr;
  if (std::fflush(file) != 0 || std::ferror(file) != 0) {
    const int error = errno;
    std::fclose(file);
    fail(error);
  }
  if (std::fclose(file) != 0) fail(errno);
}

void ByteWriter::fail(int error) {
  // Later writes would fail the same way; the first failure is the one report.
  throw Failure{TARN_E_WRITE, error != 0 ? error : EIO, name_};
}

}  // namespace tarn
