// Hands work from one thread to the next.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace tarn {

// A first-in first-out queue of pointers between one producing and one consuming thread, with
// room for `capacity` of them: the producer's owner sees to it that no more are ever in it, so
// push() never waits. pop() sleeps until something arrives, so that a thread that waits leaves
// its core to others: a busy machine runs several stages on one core without losing much.
template <class T>
class HandoffQueue {
 public:
  explicit HandoffQueue(std::size_t capacity) : ring_(capacity) {}

  // Requires: fewer than `capacity` items in the queue.
  void push(T* item) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ring_[(head_ + count_) % ring_.size()] = item;
      ++count_;
    }
    arrived_.notify_one();
  }

  T* pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [this] { return count_ > 0; });
    T* const item = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<T*> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace tarn
