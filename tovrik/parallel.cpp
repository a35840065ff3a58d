#include "tovrik/parallel.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <omp.h>
#include <pthread.h>

namespace tovrik {

namespace {

// One round of chunks handed to the team. It is shared by the threads that take
// part, so a team thread that comes late may still look at it after the caller
// has returned; it never touches the caller's chunk context then, as no chunk is
// left to claim.
struct Loop {
  void (*chunk)(void*, std::int64_t) noexcept = nullptr;
  void* context = nullptr;
  std::int64_t count = 0;
  std::atomic<std::int64_t> next{0};  // the next chunk to hand out
  std::atomic<std::int64_t> left{0};  // chunks not yet done
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;  // under lock: every chunk has returned

  // Claims and runs chunks until none is left to claim.
  void work() {
    for (std::int64_t c = next.fetch_add(1, std::memory_order_relaxed); c < count;
         c = next.fetch_add(1, std::memory_order_relaxed)) {
      chunk(context, c);
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        finished.notify_all();
      }
    }
  }
};

thread_local int team_depth = 0;

// The team: parallel_threads() − 1 threads that sleep until a loop has chunks to
// hand out. It lives as long as the process (never destroyed), so a team thread
// asleep at exit holds nothing that is being torn down.
class Team {
 public:
  static Team& get() {
    static Team* team = new Team(std::max(0, parallel_threads() - 1));
    return *team;
  }

  void run(std::int64_t count, void (*chunk)(void*, std::int64_t) noexcept, void* context) {
    auto loop = std::make_shared<Loop>();
    loop->chunk = chunk;
    loop->context = context;
    loop->count = count;
    loop->left.store(count, std::memory_order_relaxed);
    {
      std::lock_guard<std::mutex> hold(lock_);
      loops_.push_back(loop);
    }
    // Wake as many threads as could get a chunk besides this one.
    const std::int64_t wanted = std::min<std::int64_t>(count - 1, threads_);
    if (wanted >= threads_) {
      wake_.notify_all();
    } else {
      for (std::int64_t i = 0; i < wanted; ++i) wake_.notify_one();
    }
    ++team_depth;
    loop->work();
    --team_depth;
    retire(loop);
    std::unique_lock<std::mutex> hold(loop->lock);
    loop->finished.wait(hold, [&] { return loop->done; });
  }

 private:
  explicit Team(int threads) : threads_(threads) {
    for (int i = 0; i < threads; ++i)
      std::thread([this, i] {
        const std::string name = "tovrik-team-" + std::to_string(i + 1);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        serve();
      }).detach();
  }

  void serve() {
    team_depth = 1;
    std::unique_lock<std::mutex> hold(lock_);
    while (true) {
      wake_.wait(hold, [&] { return !loops_.empty(); });
      const std::shared_ptr<Loop> loop = loops_.front();
      hold.unlock();
      loop->work();
      hold.lock();
      remove(loop);
    }
  }

  // Takes a loop whose chunks are all handed out off the list.
  void retire(const std::shared_ptr<Loop>& loop) {
    std::lock_guard<std::mutex> hold(lock_);
    remove(loop);
  }

  void remove(const std::shared_ptr<Loop>& loop) {
    const auto it = std::find(loops_.begin(), loops_.end(), loop);
    if (it != loops_.end()) loops_.erase(it);
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;  // loops with chunks to hand out, oldest first
  const std::int64_t threads_;
};

}  // namespace

int parallel_threads() {
  static const int threads = std::max(1, omp_get_max_threads());
  return threads;
}

namespace detail {

void run_chunks(std::int64_t count, void (*chunk)(void*, std::int64_t) noexcept, void* context) {
  if (count <= 0) return;
  Team::get().run(count, chunk, context);
}

bool inside_team() { return team_depth > 0; }

}  // namespace detail

}  // namespace tovrik
