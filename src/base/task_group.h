// Owns the long-running tasks a component starts (accept loops, connection tasks, closers):
// one std::jthread each, stopped by the process's stop token or by the group, and joined when
// the group ends. Finished threads are reaped whenever a new task starts.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavelo::base {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on its own thread with a token that stops when `ctx` or the group stops.
  void Spawn(std::stop_token ctx, std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(mu_);
    Reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([ctx, fn = std::move(fn), done](std::stop_token own) {
                            std::stop_source merged;
                            std::stop_callback on_ctx(ctx, [&] { merged.request_stop(); });
                            std::stop_callback on_own(own, [&] { merged.request_stop(); });
                            fn(merged.get_token());
                            done->store(true);
                          }),
                          done});
  }

  // Stops every task and waits for all of them.
  void Stop() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    for (auto& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;  // guards tasks_
  std::list<Task> tasks_;
};

}  // namespace tavelo::base
