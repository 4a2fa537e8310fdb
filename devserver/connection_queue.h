#pragma once

#include <httplib.h>
#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>

namespace trelvix::devserver {

// Runs each accepted connection on a thread of its own, so that a connection held open (a
// watch, an idle keep-alive) never keeps another waiting for a worker. A thread that ends
// joins those that ended before it; shutdown joins them all.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  ThreadPerConnection();
  ~ThreadPerConnection() override { pthread_attr_destroy(&attr_); }

  void enqueue(std::function<void()> fn) override;

  void shutdown() override;

  // Set on the accepting thread while it answers a connection it found no thread for.
  static thread_local bool no_thread_;

 private:
  struct Task {
    std::function<void()> fn;
    ThreadPerConnection* queue;
    std::list<pthread_t>::iterator self;
  };

  static void* Run(void* arg);

  void JoinFinished();

  pthread_attr_t attr_;
  std::mutex mu_;
  std::condition_variable ended_;
  std::list<pthread_t> running_, finished_;
};

}  // namespace trelvix::devserver
