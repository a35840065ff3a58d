/*
 * Runs submitted functions on worker threads and brings their outcomes back to the submitting
 * thread, where each job's final state is decided. JobRunner::submit stamps the inputs and queues
 * the job in the compute or file pool; a worker calls Job::run, which stores the value or error
 * under the outcome lock, and the pool then rings the shared wake-up. The outcome waits there
 * until poll hands the job to finish, which compares the stamps with the scene again, and then
 * calls the callbacks. Cancellation is cooperative: a flag read at the context's cancellation
 * points, which a commit closes off.
 */
#include "tovrik/core/jobs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <thread>

#include <cxxabi.h>
#include <pthread.h>

namespace tovrik {

namespace {

// The demangled text is allocated with malloc, so it is copied into the string before it is freed.
// When demangling fails, the raw name is returned and free receives null, which it accepts.
std::string _demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && readable) ? readable : name;
  std::free(readable);
  return out;
}

struct _Described {
  std::string kind;
  std::string text;
};

// The kind (type name) and text of an error, for messages and details.
_Described _describe(const std::exception_ptr& error) {
  _Described out;
  try {
    // Rethrowing lets the handlers see the stored error's type. typeid on the reference gives the
    // dynamic type, so a derived error is named by its own class. A thrown value that is not a
    // std::exception gets a kind but an empty text.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    out.text = e.what();
    out.kind = _demangle(typeid(e).name());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    out.kind = type ? _demangle(type->name()) : "unknown error";
  }
  return out;
}

// Several lines: the error's kind and text, the errors nested inside it, and the job
// and thread it was raised in.
std::string _details(const std::exception_ptr& error, const Job& job) {
  std::string out;
  std::exception_ptr current = error;
  bool first = true;
  // Each pass describes one error, then rethrows it to see whether it also carries a nested one;
  // without one, inner stays null and the loop ends. An error wrapped once with
  // std::throw_with_nested gives two lines, the second starting with "caused by ".
  while (current) {
    const _Described d = _describe(current);
    out += (first ? "" : "caused by ") + d.kind + ": " + d.text + "\n";
    first = false;
    std::exception_ptr inner;
    try {
      std::rethrow_exception(current);
    } catch (const std::nested_exception& nested) {
      inner = nested.nested_ptr();
    } catch (...) {
    }
    current = inner;
  }
  // The "?" stays if the name cannot be read. pthread_self names the right thread only because
  // Job::run calls this from its catch block, still on the worker.
  char thread_name[32] = "?";
  pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
  out += "raised by the function of job " + std::to_string(job.id) + " '" + job.label +
         "' on thread " + thread_name;
  return out;
}

}  // namespace

std::string job_state_text(JobState state) {
  switch (state) {
    case JobState::PENDING: return "pending";
    case JobState::RUNNING: return "running";
    case JobState::DONE: return "done";
    case JobState::FAILED: return "failed";
    case JobState::CANCELLED: return "cancelled";
    case JobState::STALE: return "stale";
  }
  return "";
}

bool is_finished(JobState state) {
  return state == JobState::DONE || state == JobState::FAILED || state == JobState::CANCELLED ||
         state == JobState::STALE;
}

JobQueueFull::JobQueueFull(std::size_t active)
    : std::runtime_error(std::to_string(active) +
                         " jobs are already running or waiting. Wait for one to finish or "
                         "cancel it.") {}

// ---- JobContext -------------------------------------------------------------

bool JobContext::cancelled() const { return job_.cancel_flag_.load(); }

void JobContext::check_cancelled() const {
  if (cancelled()) throw JobCancelled();
}

// The flag is tested and committed_ set under the lock that Job::cancel also takes, so one of the
// two wins outright: an earlier cancel makes this throw, a later one finds committed_ true and
// leaves the flag alone. check_cancelled takes no lock itself, so calling it with the lock held
// cannot deadlock.
void JobContext::commit() {
  std::lock_guard guard(job_.lock_);
  check_cancelled();
  job_.committed_ = true;
}

void JobContext::progress(double fraction, const std::string& message) {
  // Throws before anything is stored, so a cancelled job keeps its last progress and message.
  check_cancelled();
  std::lock_guard guard(job_.lock_);
  // A fraction that is not a number shows as no progress rather than poisoning the bar.
  job_.progress_ = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  if (!message.empty()) job_.message_ = message;
}

// ---- Job ----------------------------------------------------------------------

Job::Job(std::uint64_t id, std::string label, std::map<std::string, std::uint64_t> inputs,
         JobOptions options, JobFunction function)
    : id(id),
      label(std::move(label)),
      inputs(std::move(inputs)),
      ignore_placement(options.ignore_placement),
      io(options.io),
      on_done(std::move(options.on_done)),
      on_abandoned(std::move(options.on_abandoned)),
      function_(std::move(function)) {}

std::string Job::error_message() const {
  if (!error_) return "";
  const _Described d = _describe(error_);
  // With the label "Smooth" and the text "bad mesh" this gives "Smooth failed: bad mesh".
  return label + " failed: " + (d.text.empty() ? d.kind : d.text);
}

std::string Job::stop_reason() const {
  switch (state_) {
    case JobState::STALE: return "the object changed while it ran";
    case JobState::FAILED: return "it failed";
    case JobState::CANCELLED: return "it was cancelled";
    default: return "";
  }
}

double Job::progress() const {
  std::lock_guard guard(lock_);
  return progress_;
}

std::string Job::message() const {
  std::lock_guard guard(lock_);
  return message_;
}

bool Job::committed() const {
  std::lock_guard guard(lock_);
  return committed_;
}

void Job::cancel() {
  std::lock_guard guard(lock_);
  if (!committed_) cancel_flag_.store(true);
}

bool Job::wait(std::optional<std::chrono::duration<double>> timeout) const {
  std::unique_lock guard(outcome_lock_);
  if (!timeout) {
    returned_.wait(guard, [&] { return returned_flag_; });
    return true;
  }
  // The predicate is tested before blocking and after each wake-up, so spurious wake-ups do no
  // harm and a zero timeout is a plain test of the flag.
  return returned_.wait_for(guard, *timeout, [&] { return returned_flag_; });
}

void Job::run() {
  {
    std::lock_guard guard(outcome_lock_);
    running_ = true;
  }
  JobContext context(*this);
  std::any value;
  std::exception_ptr raised;
  std::string details;
  bool cancelled = false;
  try {
    // A job cancelled while it waited in the queue ends here without running.
    context.check_cancelled();
    value = function_(context);
  } catch (const JobCancelled&) {
    cancelled = true;
  } catch (...) {
    raised = std::current_exception();
    details = _details(raised, *this);
  }
  // The arguments (mesh copies) are released here, as soon as the work is done.
  function_ = nullptr;
  {
    // The outcome is written in the same locked block as returned_flag_, so a thread that sees the
    // flag under this lock also finds the value or error complete.
    std::lock_guard guard(outcome_lock_);
    value_ = std::move(value);
    raised_ = raised;
    raised_details_ = std::move(details);
    raised_cancelled_ = cancelled;
    running_ = false;
    returned_flag_ = true;
  }
  // A poll may collect the job as soon as the lock is free; the reference held by JobPool::work
  // keeps it alive through this call.
  returned_.notify_all();
}

// A dropped job counts as returned, so wait stops blocking and poll collects it; finish then turns
// dropped_ into CANCELLED.
void Job::drop() {
  {
    std::lock_guard guard(outcome_lock_);
    dropped_ = true;
    returned_flag_ = true;
  }
  function_ = nullptr;
  returned_.notify_all();
}

bool Job::worker_returned() const {
  std::lock_guard guard(outcome_lock_);
  return returned_flag_;
}

bool Job::worker_running() const {
  std::lock_guard guard(outcome_lock_);
  return running_;
}

// ---- pools ----------------------------------------------------------------------

// The runner's wake-up, shared with the pools' threads, which outlive the runner.
struct JobWake {
  std::mutex lock;
  std::function<void()> call;

  // The lock is held during the call, which is what makes JobRunner::set_wake wait for it. The
  // function must therefore not call set_wake itself: the mutex is not recursive.
  void ring() {
    std::lock_guard guard(lock);
    if (call) call();
  }
};

// Worker threads that take jobs from one queue in submission order.
struct JobPool {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<JobPtr> queue;
  bool closed = false;
  std::vector<std::thread> threads;
  std::shared_ptr<JobWake> returned;  // rung after each job

  // Threads hold the pool through a shared pointer, so it outlives the runner.
  static std::shared_ptr<JobPool> start(std::size_t count, const std::string& prefix,
                                        std::shared_ptr<JobWake> returned) {
    auto pool = std::make_shared<JobPool>();
    pool->returned = std::move(returned);
    for (std::size_t i = 0; i < count; ++i) {
      // Linux allows 15 characters in a thread's name.
      const std::string name = (prefix + "-" + std::to_string(i + 1)).substr(0, 15);
      pool->threads.emplace_back([pool_ref = pool, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        pool_ref->work();
      });
    }
    return pool;
  }

  // The lock covers only taking a job, so others can be pushed or taken while it runs. Closing
  // alone does not stop a worker: jobs left in the queue are still run first.
  void work() {
    while (true) {
      JobPtr job;
      {
        std::unique_lock guard(lock);
        wake.wait(guard, [&] { return closed || !queue.empty(); });
        if (queue.empty()) return;  // closed and nothing left
        job = std::move(queue.front());
        queue.pop_front();
      }
      job->run();
      // The reference is given up before the wake-up, so a poll it triggers finds the worker no
      // longer holding the job.
      job.reset();
      returned->ring();
    }
  }

  // Testing closed and inserting under one lock means a job is either refused or already queued
  // when close takes the queue; none slips in afterwards.
  bool push(JobPtr job) {
    {
      std::lock_guard guard(lock);
      if (closed) return false;
      queue.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
  }

  // Stops accepting work; with drop, the queued jobs are removed and marked so.
  void close(bool drop) {
    // The jobs are swapped out under the lock but dropped after its release, since drop takes each
    // job's own lock and destroys its function with whatever it captured. One ring is enough for
    // the batch, because a single poll goes through every active job.
    std::deque<JobPtr> dropped;
    {
      std::lock_guard guard(lock);
      closed = true;
      if (drop) dropped.swap(queue);
    }
    wake.notify_all();
    for (const JobPtr& job : dropped) job->drop();
    if (!dropped.empty()) returned->ring();
  }

  void join() {
    for (std::thread& t : threads)
      if (t.joinable()) t.join();
  }
};

// ---- JobRunner --------------------------------------------------------------------

JobRunner::JobRunner(Scene& scene, std::size_t max_workers, std::size_t max_pending)
    : scene_(scene),
      max_pending_(max_pending),
      wake_(std::make_shared<JobWake>()),
      compute_(JobPool::start(std::max<std::size_t>(max_workers, 1), "tovrik-job", wake_)),
      files_(JobPool::start(1, "tovrik-io", wake_)) {}

// The wake-up is cleared first, so neither the dropped jobs nor those still finishing can call
// into its owner during destruction. The pools must be closed before the joins, or idle workers
// would wait forever. Nothing polls here, so uncollected jobs end without their callbacks.
JobRunner::~JobRunner() {
  set_wake(nullptr);
  shutdown(true);
  // The worker threads hold the pools; the last reference to a pool must not be
  // dropped by its own thread, so both are joined here.
  compute_->join();
  files_->join();
}

Unsubscribe JobRunner::subscribe(JobCallback listener) {
  return add_listener(listeners_, next_listener_, std::move(listener));
}

void JobRunner::set_wake(std::function<void()> wake) {
  std::function<void()> previous;
  {
    std::lock_guard guard(wake_->lock);
    previous.swap(wake_->call);
    wake_->call = std::move(wake);
  }
  // The old function (and what it holds) is released outside the lock.
}

std::optional<std::uint64_t> JobRunner::stamp(const std::string& id, bool ignore_placement) const {
  return ignore_placement ? scene_.mesh_revision(id) : scene_.revision(id);
}

JobPtr JobRunner::submit(const std::string& label, JobFunction function, JobOptions options) {
  if (shut_down_) throw std::runtime_error("No new jobs are accepted: the job runner was shut down");
  if (!function) throw std::invalid_argument("A job needs a function");
  if (!options.io) {
    // Counts compute jobs until a poll collects them, including those whose worker has returned.
    // With a bound of 4, three compute jobs and two file jobs leave room for one more computation.
    const auto computing = static_cast<std::size_t>(
        std::count_if(active_.begin(), active_.end(), [](const JobPtr& j) { return !j->io; }));
    if (computing >= max_pending_) throw JobQueueFull(computing);
  }
  std::map<std::string, std::uint64_t> stamps;
  std::vector<std::string> missing;
  // Every input is looked up before refusing, so the message names all the missing ids, as in
  // "Objects not in scene: a, b". An id listed twice gets a single stamp.
  for (const std::string& id : options.inputs) {
    const auto s = stamp(id, options.ignore_placement);
    if (s) {
      stamps[id] = *s;
    } else {
      missing.push_back(id);
    }
  }
  if (!missing.empty()) {
    std::string text = "Objects not in scene: ";
    for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
    throw std::out_of_range(text);
  }
  // Read now because options is moved into the job below.
  const bool io = options.io;
  auto job = std::make_shared<Job>(next_id_, label, std::move(stamps), std::move(options),
                                   std::move(function));
  if (!(io ? files_ : compute_)->push(job))
    throw std::runtime_error("No new jobs are accepted: the job runner was shut down");
  // Reached only once the pool has accepted the job, so a refused submission uses no id and leaves
  // no active entry.
  ++next_id_;
  active_.push_back(job);
  return job;
}

void JobRunner::cancel_all() {
  for (const JobPtr& job : active_) job->cancel();
}

bool JobRunner::is_stale(const Job& job) const {
  for (const auto& [id, recorded] : job.inputs) {
    const auto now = stamp(id, job.ignore_placement);
    // A removed object has no stamp and counts as changed. An input recorded at 7 that now reads 8
    // makes the job stale; a job without inputs cannot become stale.
    if (!now || *now != recorded) return true;
  }
  return false;
}

// The order of the cases decides the state. An error other than JobCancelled gives FAILED even if
// cancellation was asked, and a function that returned normally after an accepted cancel still
// ends CANCELLED. Staleness is tested last, so only a job that would otherwise be DONE becomes
// STALE. A value that is not moved into result_ is released at the end.
void JobRunner::finish(Job& job) {
  std::lock_guard guard(job.outcome_lock_);
  if (job.dropped_ || job.raised_cancelled_) {
    job.state_ = JobState::CANCELLED;
  } else if (job.raised_) {
    job.state_ = JobState::FAILED;
    job.error_ = job.raised_;
    job.error_details_ = job.raised_details_;
  } else if (job.cancel_flag_.load()) {
    job.state_ = JobState::CANCELLED;
  } else if (is_stale(job)) {
    job.state_ = JobState::STALE;
  } else {
    job.state_ = JobState::DONE;
    job.result_ = std::move(job.value_);
    // The progress lock is taken inside the outcome lock; code that nested them the other way
    // round could deadlock with this.
    std::lock_guard progress_guard(job.lock_);
    job.progress_ = 1.0;
  }
  job.value_.reset();
}

std::vector<JobPtr> JobRunner::poll() {
  std::vector<JobPtr> collected;
  std::exception_ptr first_error;
  auto keep = [&](const JobCallback& call, const JobPtr& job) {
    if (!call) return;
    try {
      call(job);
    } catch (...) {
      if (!first_error) first_error = std::current_exception();
    }
  };
  // Callbacks may submit, or poll again and erase entries, so the loop runs over a copy and looks
  // each job up afresh.
  const std::vector<JobPtr> snapshot = active_;
  for (const JobPtr& job : snapshot) {
    // A callback may have polled again and collected it already.
    auto it = std::find(active_.begin(), active_.end(), job);
    if (it == active_.end()) continue;
    if (!job->worker_returned()) {
      // RUNNING is set only if a poll happens while the worker is busy; a quick job goes from
      // PENDING straight to its final state.
      if (job->state_ == JobState::PENDING && job->worker_running()) job->state_ = JobState::RUNNING;
      continue;
    }
    // Removed before its callbacks run, so a nested poll cannot collect the job twice, and a
    // callback that submits already finds its place free.
    active_.erase(it);
    finish(*job);
    collected.push_back(job);
    keep(job->state_ == JobState::DONE ? job->on_done : job->on_abandoned, job);
    // Copied so that a listener which changes the list does not invalidate the loop.
    const auto listeners = listeners_;
    for (const auto& entry : listeners) keep(entry.second, job);
  }
  if (first_error) std::rethrow_exception(first_error);
  return collected;
}

std::vector<JobPtr> JobRunner::wait(std::optional<std::chrono::duration<double>> timeout) {
  // One deadline is shared by all the jobs: with a timeout of 2 s, if the first takes 1.5 s, the
  // second gets 0.5 s. Once it has passed, the remaining time is held at zero, and later jobs are
  // only tested.
  const auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() +
                                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout))
                                : std::nullopt;
  for (const JobPtr& job : std::vector<JobPtr>(active_)) {
    if (!deadline) {
      job->wait();
    } else {
      const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                                 *deadline - std::chrono::steady_clock::now());
      job->wait(std::chrono::duration<double>(left));
    }
  }
  return poll();
}

std::vector<JobPtr> JobRunner::unfinished(std::chrono::duration<double> timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  std::vector<JobPtr> out;
  for (const JobPtr& job : active_) {
    const auto left = std::max(std::chrono::steady_clock::duration::zero(),
                               deadline - std::chrono::steady_clock::now());
    if (!job->wait(std::chrono::duration<double>(left))) out.push_back(job);
  }
  return out;
}

// Calling this again is harmless, as the destructor does after an explicit shutdown. After
// shutdown(false) the queued jobs still run, unless a later call with cancel drops them.
void JobRunner::shutdown(bool cancel) {
  if (cancel) cancel_all();
  shut_down_ = true;
  compute_->close(cancel);
  files_->close(cancel);
}

}  // namespace tovrik
