#pragma once
// Background jobs: computations, saving, loading and autosaving off the
// user-interface thread, with progress, cancellation and stale-result detection.
//
// Threads: the submitting (user-interface) thread owns the runner, its active list,
// every job's state, result, error and callbacks; submit, poll, cancel_all,
// active_jobs and busy are called there only. One compute pool (threads named
// "tovrik-job-N") runs computations in submission order; one file pool ("tovrik-io")
// runs file jobs, so a save never waits behind a computation. Workers never touch
// the scene: stamps are read on the submitting thread, at submission and when the
// poll finishes a job. Each job guards its progress, message and commit point with
// a lock of its own; its cancel flag may be set and read from any thread.
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovrik/core/scene.h"

namespace tovrik {

enum class JobState { PENDING, RUNNING, DONE, FAILED, CANCELLED, STALE };

// "pending", "running", "done", "failed", "cancelled", "stale".
std::string job_state_text(JobState state);
// DONE, FAILED, CANCELLED and STALE.
bool is_finished(JobState state);

// Raised inside a job function at a cancellation point once cancellation was asked.
// An error kind of its own: neither an invalid-value nor a runtime error.
class JobCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "The job was cancelled"; }
};

// The refusal of a compute job while too many are active.
class JobQueueFull : public std::runtime_error {
 public:
  explicit JobQueueFull(std::size_t active);
};

class Job;
class JobRunner;
using JobPtr = std::shared_ptr<Job>;
using JobCallback = std::function<void(const JobPtr&)>;

// What a job function receives first: its cancellation points and progress.
class JobContext {
 public:
  explicit JobContext(Job& job) : job_(job) {}
  // Whether cancellation was asked, without raising (for a library filter's
  // progress callback that must abort on its own).
  bool cancelled() const;
  // Raises JobCancelled once cancellation was asked.
  void check_cancelled() const;
  // The last cancellation point before an effect that cannot be undone: after it,
  // cancel is ignored and the job can no longer end cancelled.
  void commit();
  // A cancellation point; then stores the fraction clamped to 0 … 1 and, when not
  // empty, the message (an empty one keeps the previous message on show).
  void progress(double fraction, const std::string& message = "");

 private:
  Job& job_;
};

// The entry of a background computation, called on a worker.
using JobFunction = std::function<std::any(JobContext&)>;

// How a job is submitted, besides its label and function.
struct JobOptions {
  // Ids of the scene objects the job reads; a change of one makes the job stale.
  std::vector<std::string> inputs;
  JobCallback on_done;       // called by poll for a DONE job
  JobCallback on_abandoned;  // called by poll for a STALE, FAILED or CANCELLED job
  // Only a change of an input's mesh or unit, or its removal, makes the job stale.
  bool ignore_placement = false;
  // A file job: runs on the file thread and never counts toward the bound.
  bool io = false;
};

class Job {
 public:
  Job(std::uint64_t id, std::string label, std::map<std::string, std::uint64_t> inputs,
      JobOptions options, JobFunction function);

  const std::uint64_t id;
  const std::string label;
  // Each input's stamp at submission (the mesh revision with ignore_placement).
  const std::map<std::string, std::uint64_t> inputs;
  const bool ignore_placement;
  const bool io;
  const JobCallback on_done;
  const JobCallback on_abandoned;

  // Owned by the submitting thread.
  JobState state() const { return state_; }
  bool finished() const { return is_finished(state_); }
  // The function's return value once DONE, else empty.
  const std::any& result() const { return result_; }
  template <class T>
  const T& result_as() const {
    return std::any_cast<const T&>(result_);
  }
  // The error once FAILED, else null; its kind, text and where it was caught.
  std::exception_ptr error() const { return error_; }
  const std::string& error_details() const { return error_details_; }
  // "" without an error; otherwise label + " failed: " + the error's text (or the
  // name of its kind when the text is empty).
  std::string error_message() const;
  // For a job that ended without a result: "the object changed while it ran",
  // "it failed" or "it was cancelled"; "" in every other state.
  std::string stop_reason() const;

  // Read under the job's lock from any thread.
  double progress() const;
  std::string message() const;
  bool committed() const;
  bool cancel_requested() const { return cancel_flag_.load(); }

  // Asks the job to stop at its next cancellation point, unless it has committed.
  // Never waits and never changes the state.
  void cancel();
  // Blocks until the worker has returned from the job, or the timeout has passed;
  // true when it has returned. The state is not changed.
  bool wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt) const;

 private:
  friend class JobContext;
  friend class JobRunner;
  friend struct JobPool;

  // Worker side: runs the function and records its outcome.
  void run();
  // Pool side: the work was dropped from its queue before it started.
  void drop();
  bool worker_returned() const;
  bool worker_running() const;

  JobFunction function_;
  std::atomic<bool> cancel_flag_{false};

  mutable std::mutex lock_;  // progress, message, committed
  double progress_ = 0.0;
  std::string message_;
  bool committed_ = false;

  // The worker's outcome, under outcome_lock_.
  mutable std::mutex outcome_lock_;
  mutable std::condition_variable returned_;
  bool running_ = false;
  bool returned_flag_ = false;
  bool dropped_ = false;
  bool raised_cancelled_ = false;
  std::any value_;
  std::exception_ptr raised_;
  std::string raised_details_;

  // Submitting thread only.
  JobState state_ = JobState::PENDING;
  std::any result_;
  std::exception_ptr error_;
  std::string error_details_;
};

struct JobPool;
struct JobWake;

class JobRunner {
 public:
  static constexpr std::size_t MAX_PENDING = 4;

  explicit JobRunner(Scene& scene, std::size_t max_workers = 1,
                     std::size_t max_pending = MAX_PENDING);
  // Shuts down with cancel and waits for the work that is running to return.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  Scene& scene() { return scene_; }
  std::size_t max_pending() const { return max_pending_; }

  // Listeners are called by poll for every job it collects, after its own callback.
  Unsubscribe subscribe(JobCallback listener);

  // The wake-up of the submitting thread: called on a worker each time the worker
  // has returned from a job (or dropped it unstarted at shutdown), once its outcome
  // is recorded, so that the next poll collects it. It must be quick and safe to
  // call from any thread (it only arranges for poll to run on the submitting
  // thread); none at first. Replacing or clearing it waits for a call in progress
  // to return, so nothing it refers to is reached afterwards; the destructor clears
  // it.
  void set_wake(std::function<void()> wake);

  // Every submitted job that no poll has collected yet, in submission order.
  std::vector<JobPtr> active_jobs() const { return active_; }
  bool busy() const { return !active_.empty(); }

  // Refusals: JobQueueFull for a compute job when max_pending compute jobs are
  // active; a lookup error "Objects not in scene: …" when an input has no stamp (no
  // id is used up then); a runtime error after shutdown.
  JobPtr submit(const std::string& label, JobFunction function, JobOptions options = {});

  // The function is called on the worker as function(context, arguments…); the
  // arguments are copied into the job. A void function leaves the result empty.
  template <class F, class... Args>
  JobPtr submit(const std::string& label, JobOptions options, F function, Args... arguments) {
    return submit(
        label,
        JobFunction([function = std::move(function),
                     arguments = std::make_tuple(std::move(arguments)...)](JobContext& context) mutable {
          return std::apply(
              [&](auto&... a) -> std::any {
                if constexpr (std::is_void_v<std::invoke_result_t<F&, JobContext&, Args&...>>) {
                  function(context, a...);
                  return {};
                } else {
                  return std::any(function(context, a...));
                }
              },
              arguments);
        }),
        std::move(options));
  }

  void cancel_all();

  // Finishes every job whose worker has returned, calls its on_done (DONE) or
  // on_abandoned, then the listeners; returns the collected jobs in order. A callback
  // may poll again. Errors raised by callbacks are kept and the first is raised once
  // every collected job has had all its calls.
  std::vector<JobPtr> poll();

  // Waits up to the timeout for the workers of all active jobs, then polls.
  std::vector<JobPtr> wait(std::optional<std::chrono::duration<double>> timeout = std::nullopt);

  // Waits up to the timeout and returns the active jobs whose worker has still not
  // returned, in submission order (for quitting after shutdown).
  std::vector<JobPtr> unfinished(std::chrono::duration<double> timeout);

  // With cancel: cancel_all and drop every queued job that has not started. Both
  // pools stop accepting work; running work is not waited for. Later submits are
  // refused.
  void shutdown(bool cancel = true);

 private:
  void finish(Job& job);
  bool is_stale(const Job& job) const;
  std::optional<std::uint64_t> stamp(const std::string& id, bool ignore_placement) const;

  Scene& scene_;
  std::size_t max_pending_;
  std::shared_ptr<JobWake> wake_;
  std::shared_ptr<JobPool> compute_;
  std::shared_ptr<JobPool> files_;
  std::uint64_t next_id_ = 1;
  std::vector<JobPtr> active_;
  std::vector<std::pair<std::uint64_t, JobCallback>> listeners_;
  std::uint64_t next_listener_ = 0;
  bool shut_down_ = false;
};

}  // namespace tovrik
