#include "archive/format2/segment_threads.h"

#include <algorithm>
#include <new>
#include <system_error>

#include "common/alloc.h"
#include "common/unfinished_file.h"

namespace tarn {

SegmentThreads::~SegmentThreads() {
  {
    const std::lock_guard lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void SegmentThreads::runTask(SegmentTask& task, LazyModel& model) {
  try {
    // A renewed model takes back the tables its thread's last one gave up, so the system is
    // hardly ever asked again; should it refuse, the caller's thread reports it in its turn.
    task.run(model);
  } catch (const std::bad_alloc&) {
    task.outOfMemory_ = true;
  } catch (const std::system_error&) {
    task.outOfMemory_ = true;  // a thread that the system would not start
  } catch (...) {
    task.failure_ = std::current_exception();  // handed to the caller, whose thread throws it
  }
}

void SegmentThreads::start(SegmentTask& task) {
  {
    const std::lock_guard lock(lock_);
    // A thread is started before the task is queued: where the system refuses it, no task waits
    // for a thread that never comes.
    if (most_ > 1 && idle_ <= static_cast<int>(queue_.size()) &&
        static_cast<int>(threads_.size()) < most_) {
      startThread();
    }
    if (!threads_.empty()) {
      queue_.push_back(&task);
      wake_.notify_one();
      return;
    }
  }
  runTask(task, callerModel_);
  task.done_ = true;
}

void SegmentThreads::waitFor(SegmentTask& task) {
  settle(task);
  if (task.failure_) std::rethrow_exception(task.failure_);
}

bool SegmentThreads::waitFor(SegmentTask& task, std::chrono::milliseconds most) {
  {
    std::unique_lock lock(lock_);
    if (!done_.wait_for(lock, most, [&] { return task.done_; })) return false;
  }
  if (task.failure_) std::rethrow_exception(task.failure_);
  return true;
}

void SegmentThreads::settle(SegmentTask& task) {
  std::unique_lock lock(lock_);
  done_.wait(lock, [&] { return task.done_; });
}

void SegmentThreads::startThread() {
  auto model = std::make_unique<LazyModel>(sizes_);
  try {
    model->get();
    models_.reserve(models_.size() + 1);  // so that nothing can fail once the thread runs
    threads_.reserve(threads_.size() + 1);
    // The thread, and the pipeline's that it may start, keep the ending signals blocked, as they
    // are while it is made: a signal then acts on the caller's thread, at the point of the run
    // that it reached there, and never while the caller names a file that the signal came
    // before.
    const SignalsHeldBack heldBack;
    threads_.emplace_back([this, &model = *model] { work(model); });
  } catch (const std::bad_alloc&) {
    refused();
    return;
  } catch (const std::system_error&) {
    refused();  // each thread's stack takes address space too
    return;
  }
  models_.push_back(std::move(model));  // reserved
}

void SegmentThreads::refused() {
  // The run goes on with the threads it has; without any, the caller's thread codes each task
  // with a model of its own, or reports in its turn that the system has no memory for one.
  most_ = std::max(static_cast<int>(threads_.size()), 1);
}

void SegmentThreads::work(LazyModel& model) {
  std::unique_lock lock(lock_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;
    SegmentTask& task = *queue_.front();
    queue_.pop_front();
    lock.unlock();
    runTask(task, model);
    lock.lock();
    task.done_ = true;
    done_.notify_all();
  }
}

}  // namespace tarn
