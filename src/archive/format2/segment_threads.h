// The threads that code or decode format 2's segments, each with a model of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "model/context_predictor.h"

namespace tarn {

// Work on one segment, run on one of the threads with that thread's model, which it renews
// first. It must not print or touch what the caller's thread uses meanwhile; a model that the
// system refuses while it runs is set in `outOfMemory`, and any other exception it throws is
// handed to the caller's thread, which waitFor() throws it on.
class SegmentTask {
 public:
  virtual ~SegmentTask() = default;
  virtual void run(LazyModel& model) = 0;
  bool outOfMemory() const { return outOfMemory_; }

 private:
  friend class SegmentThreads;
  bool done_ = false;
  bool outOfMemory_ = false;
  std::exception_ptr failure_;
};

// Up to `most` threads, each started with its model once the tasks in flight need one more: one
// task alone takes one thread, and the threads' models and the threads themselves are made on
// the caller's thread, so that where the system refuses a model or a thread the run goes on with
// those it has (width() tells how many). The threads block the signals that end a run, which act
// on the caller's thread. With `most` 1, or where not even the first thread starts, tasks run on
// the caller's thread when they are started.
class SegmentThreads {
 public:
  // How long the caller's thread, waiting for a task, waits before it polls its session: the
  // progress line, and a cancel.
  static constexpr std::chrono::milliseconds kPollEvery{50};

  // `sizes`: the models' tables; the format's but in tests and the fuzz targets.
  explicit SegmentThreads(int most, const ModelSizes& sizes = {})
      : most_(most), sizes_(sizes), callerModel_(sizes) {}
  ~SegmentThreads();
  SegmentThreads(const SegmentThreads&) = delete;
  SegmentThreads& operator=(const SegmentThreads&) = delete;

  // Runs `task`; it must live until waitFor() or settle() has returned for it.
  void start(SegmentTask& task);
  // Waits for `task`, and throws what it threw.
  void waitFor(SegmentTask& task);
  // Waits for `task` at most `most`: false if it is not done by then; else as waitFor().
  bool waitFor(SegmentTask& task, std::chrono::milliseconds most);
  // Waits for `task` and throws nothing: for a run that unwinds, whose tasks must be done before
  // what they work on goes.
  void settle(SegmentTask& task);
  // The tasks that may be in flight at once.
  int width() const { return most_; }

 private:
  // Starts a thread with its model, or has the run make do with those it has.
  void startThread();
  void refused();
  void work(LazyModel& model);
  static void runTask(SegmentTask& task, LazyModel& model);

  int most_;
  ModelSizes sizes_;
  LazyModel callerModel_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<SegmentTask*> queue_;
  std::vector<std::unique_ptr<LazyModel>> models_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tarn
