/*
 * Holds stretches of stream bytes keyed by their offset, in memory up to the bound and beyond it
 * in a scratch file that is only appended to. keep() adds a stretch and decides which ones move
 * out, copy() reads a range back across stretches from either place, and release() drops those
 * whose segment is done. A negative scratchAt marks a stretch as in memory, and the two byte
 * counts and the sets ordered by segment must change along with it.
 */
#include "archive/format3/stream_keep.h"

#include <algorithm>
#include <cerrno>

#include "common/failure.h"
#include "common/tarn_api.h"

namespace tarn {

namespace {

// What copy() reads from the scratch file at a time.
constexpr std::size_t kScratchPiece = std::size_t{1} << 20;

}  // namespace

// Tried once: after a failure each later call returns false without asking the folder again.
bool StreamKeep::haveScratch() {
  if (!scratchTried_) {
    scratchTried_ = true;
    scratch_ = folder_.scratchFile();
  }
  return scratch_.valid();
}

// The fields and counts change only after the whole write succeeded, so a throw leaves the stretch
// in memory. The caller takes it out of inMemoryByUntil_.
bool StreamKeep::spill(Stretch& stretch) {
  if (!haveScratch()) return false;
  const std::uint8_t* bytes = stretch.bytes.data();
  if (const int error =
          platform::writeAt(scratch_, scratchEnd_, bytes, static_cast<std::size_t>(stretch.count));
      error != 0) {
    throw Failure{TARN_E_WRITE, error, *stretch.name};
  }
  stretch.scratchAt = scratchEnd_;
  scratchEnd_ += stretch.count;
  inMemory_ -= stretch.count;
  inScratch_ += stretch.count;
  stretch.bytes = std::vector<std::uint8_t>();  // its memory goes too: `= {}` would keep it
  return true;
}

void StreamKeep::keep(std::uint64_t at, const std::uint8_t* bytes, std::size_t count,
                      std::int64_t until, const std::string& name) {
  const auto n = static_cast<std::int64_t>(count);
  // Room in memory for the stretches due soonest: those due after this one go first.
  while (inMemory_ + n > memoryBound_ && !inMemoryByUntil_.empty() &&
         inMemoryByUntil_.rbegin()->first > until) {
    // With a bound of 100, 60 bytes held until segment 9 and 30 until 5, a new 40 until 7 moves
    // out the 60, leaving 30 + 40 = 70.
    const auto latest = *inMemoryByUntil_.rbegin();
    if (!spill(stretches_.at(latest.second))) break;
    inMemoryByUntil_.erase(latest);
  }
  Stretch& stretch = stretches_[at];
  stretch.count = n;
  stretch.until = until;
  // Only the address is stored, so the caller's string must outlive the stretch.
  stretch.name = &name;
  stretch.bytes.assign(bytes, bytes + count);
  inMemory_ += n;
  byUntil_.emplace(until, at);
  // Still over the bound, so this stretch goes out itself; without a scratch file it stays and is
  // listed as in memory.
  if (inMemory_ > memoryBound_ && spill(stretch)) return;
  inMemoryByUntil_.emplace(until, at);
}

void StreamKeep::copy(std::uint64_t at, std::int64_t count, ByteWriter& out) {
  // The stretch before `it` is the one read. With stretches 0 to 49 and 50 to 79, copying 20 bytes
  // from 40 takes 10 from each.
  auto it = stretches_.upper_bound(at);
  while (count > 0) {
    // The stretch that holds `at`: every byte a file still to be named needs was kept.
    if (it == stretches_.begin() || std::prev(it)->first > at ||
        std::prev(it)->first + static_cast<std::uint64_t>(std::prev(it)->second.count) <= at) {
      throw Failure{TARN_E_INTERNAL, 0, {}, -1, 0, 0, 0, "stream bytes not kept"};
    }
    const auto& [start, stretch] = *std::prev(it);
    const std::int64_t from = static_cast<std::int64_t>(at - start);
    const std::int64_t n = std::min(count, stretch.count - from);
    if (stretch.scratchAt < 0) {
      out.write(stretch.bytes.data() + from, static_cast<std::size_t>(n));
    } else {
      buffer_.resize(kScratchPiece);
      for (std::int64_t done = 0; done < n;) {
        const auto piece = static_cast<std::size_t>(
            std::min<std::int64_t>(n - done, static_cast<std::int64_t>(kScratchPiece)));
        int error = 0;
        const std::ptrdiff_t got = platform::readAt(scratch_, stretch.scratchAt + from + done,
                                                    buffer_.data(), piece, error);
        // A read of 0 bytes sets no error, so EIO stands for a scratch file that ends early; a
        // short read just continues.
        if (got <= 0) throw Failure{TARN_E_READ, got < 0 ? error : EIO, *stretch.name};
        out.write(buffer_.data(), static_cast<std::size_t>(got));
        done += got;
      }
    }
    at += static_cast<std::uint64_t>(n);
    count -= n;
    if (count > 0) ++it;
  }
}

void StreamKeep::release(std::int64_t segment) {
  while (!byUntil_.empty() && byUntil_.begin()->first <= segment) {
    // Copied out, as the erase below destroys the element.
    const auto [until, at] = *byUntil_.begin();
    byUntil_.erase(byUntil_.begin());
    const auto it = stretches_.find(at);
    Stretch& stretch = it->second;
    if (stretch.scratchAt < 0) {
      inMemory_ -= stretch.count;
      inMemoryByUntil_.erase({until, at});
    } else {
      inScratch_ -= stretch.count;
      // The file system takes back the space; where it cannot, the space stays the file's until
      // the end of the run.
      platform::releaseSpace(scratch_, stretch.scratchAt, stretch.count);
    }
    stretches_.erase(it);
  }
  if (stretches_.empty()) buffer_ = std::vector<std::uint8_t>();
}

}  // namespace tarn
