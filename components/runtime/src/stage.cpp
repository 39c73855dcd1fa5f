#include "runtime/stage.hpp"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace runtime {

namespace {

// One caller's work, on the caller's stack for as long as it waits.
struct Job {
  enum class State { Waiting, Running, Done };
  const std::function<void()>* work = nullptr;
  State state = State::Waiting;
  std::exception_ptr error;
  std::condition_variable changed;
  std::list<Job*>::iterator place;  // in the queue while Waiting
};

}  // namespace

struct Stage::Impl {
  mutable std::mutex mu;
  std::condition_variable ready;  // a job arrived, or the stage closes
  std::list<Job*> queue;          // arrival order
  std::size_t running = 0;
  bool closing = false;
  std::vector<std::thread> threads;

  void work() {
    std::unique_lock lock(mu);
    for (;;) {
      ready.wait(lock, [&] { return closing || !queue.empty(); });
      if (queue.empty()) return;
      Job* job = queue.front();
      queue.pop_front();
      job->state = Job::State::Running;
      ++running;
      lock.unlock();
      try {
        (*job->work)();
      } catch (...) {
        job->error = std::current_exception();
      }
      lock.lock();
      --running;
      job->state = Job::State::Done;
      // The caller may leave as soon as the lock is free: nothing of the job
      // is touched after this.
      job->changed.notify_all();
    }
  }
};

Stage::Stage(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  impl_->threads.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([impl = impl_.get()] { impl->work(); });
}

Stage::~Stage() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->closing = true;
  }
  impl_->ready.notify_all();
  for (auto& t : impl_->threads) t.join();
}

std::size_t Stage::threads() const { return impl_->threads.size(); }

bool Stage::run(const std::function<void()>& work, const std::function<bool()>& gone) {
  if (gone && gone()) return false;
  Job job;
  job.work = &work;
  std::unique_lock lock(impl_->mu);
  job.place = impl_->queue.insert(impl_->queue.end(), &job);
  impl_->ready.notify_one();
  // Woken when a thread takes the job; meanwhile the caller looks now and
  // then whether it is still wanted (outside the lock: the look may take a
  // moment of its own).
  const auto taken = [&] { return job.state != Job::State::Waiting; };
  if (!gone) job.changed.wait(lock, taken);
  while (!job.changed.wait_for(lock, kLook, taken)) {
    lock.unlock();
    const bool left = gone();
    lock.lock();
    if (left && job.state == Job::State::Waiting) {
      impl_->queue.erase(job.place);
      return false;
    }
  }
  job.changed.wait(lock, [&] { return job.state == Job::State::Done; });
  if (job.error) std::rethrow_exception(job.error);
  return true;
}

Stage::Stats Stage::stats() const {
  std::lock_guard lock(impl_->mu);
  return Stats{impl_->running, impl_->queue.size()};
}

}  // namespace runtime
