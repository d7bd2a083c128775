/*
 * Adapts the caller's C callbacks to the byte source and sink interfaces, turning their results
 * into error codes and counting the read position itself.
 */
#include "lib/callback_stream.h"

#include <cerrno>

namespace tarn::lib {

namespace {

class CallbackSource final : public ByteSource {
 public:
  CallbackSource(tarn_read_fn read, tarn_seek_fn seek, void* user)
      : read_(read), seek_(seek), user_(user) {}

  std::ptrdiff_t read(std::uint8_t* data, std::size_t count, int& error) override {
    const ptrdiff_t got = read_(user_, data, count);
    // A failed read leaves the count where it was; 0 passes through unchanged.
    if (got < 0) {
      error = EIO;
      return -1;
    }
    position_ += got;
    return got;
  }
  bool seek(std::int64_t offset) override {
    // The callbacks do not tell where they stand: the source counts it, and asks for a move
    // only where one is needed.
    if (offset != position_ && (seek_ == nullptr || seek_(user_, offset) != 0)) return false;
    // Reached only after success, so a refused move keeps the old count. After reads of 100 and 28
    // bytes, seek(128) succeeds even without a seek callback.
    position_ = offset;
    return true;
  }
  bool seekable() const override { return seek_ != nullptr; }

 private:
  tarn_read_fn read_;
  tarn_seek_fn seek_;
  void* user_;
  std::int64_t position_ = 0;
};

class CallbackSink final : public ByteSink {
 public:
  CallbackSink(tarn_write_fn write, void* user) : write_(write), user_(user) {}

  int write(const std::uint8_t* data, std::size_t count) override {
    const ptrdiff_t written = write_(user_, data, count);
    // The sign is tested before the cast, which would make -1 huge. A short write, 10 of 16, is
    // not retried.
    return written >= 0 && static_cast<std::size_t>(written) == count ? 0 : EIO;
  }

 private:
  tarn_write_fn write_;
  void* user_;
};

}  // namespace

// `user` is kept as a bare pointer, not owned: it must outlive the source.
std::unique_ptr<ByteSource> callbackSource(tarn_read_fn read, tarn_seek_fn seek, void* user) {
  return std::make_unique<CallbackSource>(read, seek, user);
}

std::unique_ptr<ByteSink> callbackSink(tarn_write_fn write, void* user) {
  return std::make_unique<CallbackSink>(write, user);
}

}  // namespace tarn::lib
