#include "tovrik/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
      const Hold hold(list_);
      loops_.push_back(loop);
    }
    posted_.fetch_add(1, std::memory_order_acq_rel);
    // Wake as many sleeping threads as could get a chunk besides this one; threads
    // still looking for work find the loop themselves.
    {
      std::lock_guard<std::mutex> hold(sleep_);
      const std::int64_t wanted = std::min<std::int64_t>(count - 1, sleeping_);
      if (wanted >= sleeping_) {
        if (sleeping_ > 0) wake_.notify_all();
      } else {
        for (std::int64_t i = 0; i < wanted; ++i) wake_.notify_one();
      }
    }
    ++team_depth;
    loop->work();
    --team_depth;
    {
      const Hold hold(list_);
      const auto it = std::find(loops_.begin(), loops_.end(), loop);
      if (it != loops_.end()) loops_.erase(it);
    }
    // The chunks still running elsewhere are short, as a rule: look for their end
    // for a while before sleeping on it.
    spin_until([&] { return loop->left.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> hold(loop->lock);
    loop->finished.wait(hold, [&] { return loop->done; });
  }

 private:
  // A lock held only to read or change the list of loops, for a few instructions:
  // waiting on it spins, as sleeping and waking would take far longer.
  class Hold {
   public:
    explicit Hold(std::atomic_flag& flag) : flag_(flag) {
      while (flag_.test_and_set(std::memory_order_acquire)) pause();
    }
    ~Hold() { flag_.clear(std::memory_order_release); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // Calls `ready` until it says yes or about SPIN_MICROSECONDS have passed; whether
  // it said yes. Waking a sleeping thread takes far longer than the loop of a small
  // mesh (the more so on a virtual machine, whose idle cores sleep as well), so a
  // thread looks for what it waits on for a while before it sleeps.
  template <class Ready>
  static bool spin_until(Ready ready) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::microseconds(SPIN_MICROSECONDS);
    for (int i = 1;; ++i) {
      if (ready()) return true;
      if (i % 64 == 0) {
        if (Clock::now() >= until) return false;
        // Where more threads want to run than there are cores, the others go first.
        std::this_thread::yield();
      } else {
        pause();
      }
    }
  }

  explicit Team(int threads) {
    for (int i = 0; i < threads; ++i)
      std::thread([this, i] {
        const std::string name = "tovrik-team-" + std::to_string(i + 1);
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        serve();
      }).detach();
  }

  // The oldest loop with chunks left to hand out, if any.
  std::shared_ptr<Loop> open_loop() {
    const Hold hold(list_);
    for (const std::shared_ptr<Loop>& loop : loops_)
      if (loop->next.load(std::memory_order_relaxed) < loop->count) return loop;
    return nullptr;
  }

  void serve() {
    team_depth = 1;
    while (true) {
      // Every loop posted up to `seen` has been looked at; a newer one is waited for.
      const std::uint64_t seen = posted_.load(std::memory_order_acquire);
      if (const std::shared_ptr<Loop> loop = open_loop()) {
        loop->work();
        continue;
      }
      if (spin_until([&] { return posted_.load(std::memory_order_acquire) != seen; })) continue;
      std::unique_lock<std::mutex> hold(sleep_);
      ++sleeping_;
      wake_.wait(hold, [&] { return posted_.load(std::memory_order_acquire) != seen; });
      --sleeping_;
    }
  }

  static constexpr int SPIN_MICROSECONDS = 200;

  std::atomic_flag list_ = ATOMIC_FLAG_INIT;
  std::deque<std::shared_ptr<Loop>> loops_;  // under list_: loops posted and not retired, oldest first
  std::atomic<std::uint64_t> posted_{0};     // loops posted so far
  std::mutex sleep_;
  std::condition_variable wake_;
  std::int64_t sleeping_ = 0;  // under sleep_: threads asleep on wake_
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
