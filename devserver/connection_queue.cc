#include "devserver/connection_queue.h"

#include <memory>

namespace trelvix::devserver {
namespace {

// A connection's thread needs far less stack than the default (8 MiB, from `ulimit -s`),
// which 2,000 idle connections made 16 GB of address space. Its deepest use, a JSON patch
// that adds, copies and tests values nested as deep as a body may be, takes 0.9 MiB; with
// ASan, whose frames are larger and whose build is not optimised, 3.5 MiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kConnectionStackBytes = 12 << 20;
#else
constexpr size_t kConnectionStackBytes = 4 << 20;
#endif

}  // namespace

thread_local bool ThreadPerConnection::no_thread_ = false;

ThreadPerConnection::ThreadPerConnection() {
  pthread_attr_init(&attr_);
  pthread_attr_setstacksize(&attr_, kConnectionStackBytes);
}

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  JoinFinished();
  auto task = std::make_unique<Task>(Task{.fn = std::move(fn), .queue = this});
  {
    std::lock_guard lock(mu_);
    task->self = running_.emplace(running_.end());
    // The thread finds itself in running_ only under the lock, so after this is done.
    if (pthread_create(&*task->self, &attr_, Run, task.get()) == 0) {
      task.release();
      return;
    }
    running_.erase(task->self);
  }
  // No thread to be had: the connection is answered 429 here, without waiting on it.
  no_thread_ = true;
  task->fn();
  no_thread_ = false;
}

void ThreadPerConnection::shutdown() {
  std::unique_lock lock(mu_);
  while (true) {
    std::list<pthread_t> done;
    done.swap(finished_);
    bool last = running_.empty();
    lock.unlock();
    for (pthread_t t : done) pthread_join(t, nullptr);
    if (last) return;
    lock.lock();
    ended_.wait(lock, [this] { return !finished_.empty() || running_.empty(); });
  }
}

void* ThreadPerConnection::Run(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  task->fn();
  ThreadPerConnection& q = *task->queue;
  q.JoinFinished();  // so that ended threads do not wait for the next connection
  std::lock_guard lock(q.mu_);
  q.finished_.splice(q.finished_.end(), q.running_, task->self);
  q.ended_.notify_all();
  return nullptr;
}

void ThreadPerConnection::JoinFinished() {
  std::list<pthread_t> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (pthread_t t : done) pthread_join(t, nullptr);
}

}  // namespace trelvix::devserver
