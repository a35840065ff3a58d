/*
 * Exercises a job runner that computes on worker threads but publishes outcomes only when the
 * submitting thread polls. The tests submit small functions, hold them with gates and promises so
 * that the order of events is fixed, then poll and look at state, result, callbacks and listeners.
 * Waiting on a job only says that its worker is through; a poll must follow before the job counts
 * as finished. Objects captured by reference are shared with the worker, so a gate has to be
 * opened before the test can wait for the job behind it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include <pthread.h>

#include "support/fixtures.h"
#include "tovrik/core/commands.h"
#include "tovrik/core/jobs.h"

using namespace tovrik;
using namespace std::chrono_literals;
using tovrik::testing::closed_cube;

namespace {

// A job function blocks on a gate until the test opens it.
struct Gate {
  // A promise can be fulfilled once only, so a second open would throw.
  std::promise<void> promise;
  // Must be declared after the promise it is initialised from. Being shared, the future lets more
  // than one thread wait at the same gate.
  std::shared_future<void> future = promise.get_future().share();
  void open() { promise.set_value(); }
  void pass() const { future.wait(); }
};

// Polls until the job's worker has returned and the poll collected it.
void collect(JobRunner& runner, const JobPtr& job) {
  // A failed ASSERT here leaves only this helper; the calling test goes on to its next line.
  ASSERT_TRUE(job->wait(10s));
  runner.poll();
  ASSERT_TRUE(job->finished());
}

// Members are built in this order: the id needs the scene, and the runner refers to the scene.
// Destruction runs backwards, so the runner goes before the scene it uses.
struct Fixture : ::testing::Test {
  Scene scene;
  std::string id = scene.add("cube", closed_cube())->id();
  JobRunner runner{scene};
};

using JobsTest = Fixture;

}  // namespace

TEST_F(JobsTest, DoneJobCarriesItsResultAndCallbacksRunInOrder) {
  std::vector<std::string> calls;
  runner.subscribe([&](const JobPtr& j) { calls.push_back("listener " + job_state_text(j->state())); });
  JobOptions options;
  options.inputs = {id};
  options.on_done = [&](const JobPtr& j) {
    EXPECT_FALSE(runner.busy());  // already out of the active list
    calls.push_back("done " + std::to_string(j->result_as<int>()));
  };
  options.on_abandoned = [&](const JobPtr&) { calls.push_back("abandoned"); };
  // The trailing 2 and 3 are handed to the function after its context.
  JobPtr job = runner.submit("Count", options, [](JobContext& ctx, int a, int b) {
    ctx.progress(0.5, "adding");
    return a + b;
  }, 2, 3);
  EXPECT_EQ(job->id, 1u);
  // Holds even if the worker has already begun, because the visible state moves on only in a poll.
  EXPECT_EQ(job->state(), JobState::PENDING);
  EXPECT_TRUE(runner.busy());
  collect(runner, job);
  EXPECT_EQ(job->state(), JobState::DONE);
  EXPECT_EQ(job->result_as<int>(), 5);
  // The function last reported 0.5; completion raises the fraction to 1 and leaves the message
  // alone.
  EXPECT_DOUBLE_EQ(job->progress(), 1.0);
  EXPECT_EQ(job->message(), "adding");
  EXPECT_EQ(job->stop_reason(), "");
  // The job's own callback runs before the listeners, and the abandoned callback stays silent for
  // a job that is done.
  EXPECT_EQ(calls, (std::vector<std::string>{"done 5", "listener done"}));
  EXPECT_TRUE(runner.poll().empty());
}

TEST_F(JobsTest, ThreadsAreNamedAndFileJobsRunBesideAComputation) {
  auto name_of_thread = [](JobContext&) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  Gate gate;
  // Occupies the compute worker, so the next computation has to queue behind it.
  JobPtr blocker = runner.submit("Block", {}, [&](JobContext&) { gate.pass(); });
  JobPtr compute = runner.submit("Name", {}, name_of_thread);
  JobOptions io;
  io.io = true;
  JobPtr file = runner.submit("Save", io, name_of_thread);
  // The file job finishes while the compute worker is still held.
  collect(runner, file);
  // Finding the text at position 0 is a prefix test, which leaves room for anything after the
  // prefix in the thread name.
  EXPECT_EQ(file->result_as<std::string>().rfind("tovrik-io", 0), 0u);
  EXPECT_FALSE(compute->finished());
  gate.open();
  collect(runner, compute);
  EXPECT_EQ(compute->result_as<std::string>().rfind("tovrik-job", 0), 0u);
}

TEST_F(JobsTest, RunningIsSeenByAPollWhileTheWorkerRuns) {
  Gate gate;
  std::atomic<bool> started{false};
  JobPtr job = runner.submit("Hold", {}, [&](JobContext&) {
    started = true;
    gate.pass();
  });
  while (!started) std::this_thread::sleep_for(1ms);
  // The started flag proves that the function is running; this poll is what turns the state from
  // pending to running.
  runner.poll();
  EXPECT_EQ(job->state(), JobState::RUNNING);
  gate.open();
  collect(runner, job);
  EXPECT_EQ(job->state(), JobState::DONE);
}

TEST_F(JobsTest, FifthComputeJobIsRefusedUntilAPollCollects) {
  Gate gate;
  std::vector<JobPtr> quick;
  for (int i = 0; i < 3; ++i) quick.push_back(runner.submit("Quick", {}, [](JobContext&) { return 1; }));
  // Submitted last on purpose: placed earlier, it would keep the compute worker from reaching the
  // quick jobs, and the waits below would time out.
  JobPtr slow = runner.submit("Slow", {}, [&](JobContext&) { gate.pass(); });
  for (const JobPtr& j : quick) ASSERT_TRUE(j->wait(10s));
  try {
    // The three quick functions have returned, but uncollected jobs still hold their places, so 3
    // + 1 fills the limit of four.
    runner.submit("Fifth", {}, [](JobContext&) {});
    FAIL() << "the fifth compute job was accepted";
  } catch (const JobQueueFull& e) {
    EXPECT_STREQ(e.what(),
                 "4 jobs are already running or waiting. Wait for one to finish or cancel it.");
  }
  JobOptions io;
  io.io = true;
  // File jobs are accepted although the compute limit is reached.
  JobPtr file = runner.submit("Save", io, [](JobContext&) {});
  const auto got = runner.poll();
  // The file job was not waited for and may or may not be in this batch, so only computations are
  // counted.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const JobPtr& j) { return !j->io; }), 3);
  JobPtr again = runner.submit("Again", {}, [](JobContext&) { return 2; });
  gate.open();
  // Waiting on the runner also collects, as the final states below are visible without another
  // poll.
  runner.wait(10s);
  EXPECT_FALSE(runner.busy());
  EXPECT_EQ(again->state(), JobState::DONE);
  EXPECT_EQ(file->state(), JobState::DONE);
}

TEST_F(JobsTest, CancellationBeforeStartAfterReturnAndAfterCommit) {
  Gate gate, inside;
  std::atomic<bool> called{false};
  bool abandoned = false;
  JobPtr blocker = runner.submit("Block", {}, [&](JobContext&) { gate.pass(); });
  JobOptions options;
  options.on_abandoned = [&](const JobPtr&) { abandoned = true; };
  JobPtr queued = runner.submit("Queued", options, [&](JobContext&) { called = true; });
  // The blocker still holds the worker, so this cancel surely arrives before the function starts.
  queued->cancel();
  gate.open();
  collect(runner, queued);
  EXPECT_EQ(queued->state(), JobState::CANCELLED);
  EXPECT_FALSE(called);
  EXPECT_TRUE(abandoned);
  EXPECT_EQ(queued->stop_reason(), "it was cancelled");

  // Returns normally although cancel was asked: the value is dropped.
  std::promise<void> reached;
  JobPtr ignoring = runner.submit("Ignore", {}, [&](JobContext&) {
    reached.set_value();
    inside.pass();
    return 7;
  });
  // Makes sure the function is already running; otherwise this would repeat the
  // cancel-before-start case.
  reached.get_future().wait();
  ignoring->cancel();
  inside.open();
  collect(runner, ignoring);
  EXPECT_EQ(ignoring->state(), JobState::CANCELLED);
  EXPECT_FALSE(ignoring->result().has_value());

  // Committed before the cancel: the cancel is ignored.
  Gate after;
  std::promise<void> committed;
  JobPtr writer = runner.submit("Write", {}, [&](JobContext& ctx) {
    ctx.commit();
    committed.set_value();
    after.pass();
    // Does not throw here: once the job has committed, the cancel leaves no request behind and the
    // job ends as done.
    ctx.check_cancelled();
    return 1;
  });
  committed.get_future().wait();
  writer->cancel();
  EXPECT_FALSE(writer->cancel_requested());
  after.open();
  collect(runner, writer);
  EXPECT_EQ(writer->state(), JobState::DONE);
}

TEST_F(JobsTest, CancellationPointRaisesInsideTheJob) {
  std::promise<void> reached;
  Gate gate;
  JobPtr job = runner.submit("Loop", {}, [&](JobContext& ctx) {
    reached.set_value();
    gate.pass();
    // Asking for the flag only reads it, whereas reporting progress is a cancellation point that
    // throws.
    EXPECT_TRUE(ctx.cancelled());
    ctx.progress(0.5);
    ADD_FAILURE() << "progress did not raise after cancel";
  });
  reached.get_future().wait();
  job->cancel();
  gate.open();
  collect(runner, job);
  EXPECT_EQ(job->state(), JobState::CANCELLED);
  // The exception that unwinds a cancelled job is not kept as an error, which separates this end
  // from a failure.
  EXPECT_FALSE(job->error());
}

TEST(JobContextTest, ProgressClampsAndKeepsTheMessage) {
  // The job is built without a runner, so the context is used on the test's own thread and no
  // timing is involved.
  Job job(1, "Work", {}, {}, [](JobContext&) { return std::any(); });
  JobContext ctx(job);
  ctx.progress(0.2, "first");
  ctx.progress(1.7);
  EXPECT_DOUBLE_EQ(job.progress(), 1.0);
  ctx.progress(-0.5);
  EXPECT_DOUBLE_EQ(job.progress(), 0.0);
  // An empty message means no change, so the text from the first report remains.
  ctx.progress(0.5, "");
  EXPECT_DOUBLE_EQ(job.progress(), 0.5);
  EXPECT_EQ(job.message(), "first");
  ctx.progress(0.3);  // a lower fraction is stored too
  EXPECT_DOUBLE_EQ(job.progress(), 0.3);
  job.cancel();
  EXPECT_THROW(ctx.progress(0.4), JobCancelled);
  EXPECT_THROW(ctx.commit(), JobCancelled);
  EXPECT_FALSE(job.committed());
  // The cancelled call threw before storing its 0.4, so the last accepted fraction is still there.
  EXPECT_DOUBLE_EQ(job.progress(), 0.3);
}

TEST_F(JobsTest, StaleDetectionWithAndWithoutIgnorePlacement) {
  struct Case {
    const char* change;
    // The expected outcome with placement counted, and with the ignore_placement option set.
    bool stale, stale_ignoring_placement;
  };
  // Only a move depends on the option. Name, visibility, lock and order never make a job stale,
  // while removal does even when an undo has put the object back under the same id.
  const Case cases[] = {
      {"move", true, false},     {"units", true, true},      {"mesh", true, true},
      {"rename", false, false},  {"hide", false, false},     {"lock", false, false},
      {"reorder", false, false}, {"remove", true, true},     {"remove-undo", true, true},
  };
  for (const Case& c : cases) {
    // Each of the 9 x 2 combinations gets its own scene and runner, so no change carries over to
    // the next one.
    for (const bool ignore : {false, true}) {
      Scene s;
      UndoStack stack(s);
      const std::string a = s.add("a", closed_cube())->id();
      // A second object gives the reorder case another position to move to.
      s.add("b", closed_cube());
      JobRunner r(s);
      Gate gate;
      JobOptions options;
      options.inputs = {a};
      options.ignore_placement = ignore;
      JobPtr job = r.submit("Work", options, [&](JobContext&) {
        // Keeps the job unfinished until the change has been made, so the change always falls
        // between submission and collection.
        gate.pass();
        return 1;
      });
      const std::string change = c.change;
      if (change == "move") {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m(0, 3) = 5;
        s.set_transform(a, m);
      }
      if (change == "units") s.set_units(a, Units::INCH);
      if (change == "mesh") s.replace_mesh(a, closed_cube(2));
      if (change == "rename") s.rename(a, "renamed");
      if (change == "hide") s.set_visible(a, false);
      if (change == "lock") s.set_locked(a, true);
      if (change == "reorder") s.move(a, 1);
      if (change == "remove") s.remove(a);
      if (change == "remove-undo") {
        stack.push(std::make_shared<RemoveObjectCommand>(a));
        stack.undo();
        ASSERT_TRUE(s.contains(a));
      }
      gate.open();
      collect(r, job);
      const bool expected = ignore ? c.stale_ignoring_placement : c.stale;
      EXPECT_EQ(job->state(), expected ? JobState::STALE : JobState::DONE)
          << c.change << (ignore ? " ignoring placement" : "");
      if (expected) {
        EXPECT_FALSE(job->result().has_value());
        EXPECT_EQ(job->stop_reason(), "the object changed while it ran");
      }
    }
  }
}

TEST_F(JobsTest, FailureKeepsTheErrorAndNamesItsKind) {
  // The return type is spelled out because a body that only throws would otherwise deduce void.
  JobPtr failing = runner.submit("Reduce cube", {}, [](JobContext&) -> int {
    throw std::invalid_argument("Target is too small");
  });
  JobPtr empty_text = runner.submit("Smooth cube", {}, [](JobContext&) -> int {
    throw std::runtime_error("");
  });
  runner.wait(10s);
  EXPECT_EQ(failing->state(), JobState::FAILED);
  EXPECT_EQ(failing->stop_reason(), "it failed");
  EXPECT_EQ(failing->error_message(), "Reduce cube failed: Target is too small");
  EXPECT_NE(failing->error_details().find("std::invalid_argument"), std::string::npos);
  EXPECT_NE(failing->error_details().find("Target is too small"), std::string::npos);
  // The details span more than one line, unlike the short message.
  EXPECT_NE(failing->error_details().find('\n'), std::string::npos);
  // The stored exception keeps its original type and can be thrown again by the caller.
  EXPECT_THROW(std::rethrow_exception(failing->error()), std::invalid_argument);
  // With no text in the exception, its type name fills the message instead of leaving it blank
  // after the colon.
  EXPECT_EQ(empty_text->error_message(), "Smooth cube failed: std::runtime_error");
}

TEST_F(JobsTest, CallbackErrorsWaitUntilEveryJobHadItsCalls) {
  std::vector<std::uint64_t> seen;
  runner.subscribe([&](const JobPtr& j) { seen.push_back(j->id); });
  JobOptions raising;
  raising.on_done = [](const JobPtr&) { throw std::runtime_error("first callback"); };
  JobOptions plain;
  bool second_done = false;
  plain.on_done = [&](const JobPtr&) { second_done = true; };
  JobPtr a = runner.submit("A", raising, [](JobContext&) { return 1; });
  JobPtr b = runner.submit("B", plain, [](JobContext&) { return 2; });
  ASSERT_TRUE(a->wait(10s));
  ASSERT_TRUE(b->wait(10s));
  try {
    // Both jobs are ready, so this one poll handles both. The error from A's callback leaves the
    // poll only after B's callback and the listener have had their turn.
    runner.poll();
    FAIL() << "the callback's error was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "first callback");
  }
  EXPECT_TRUE(second_done);
  // The listener is told about A too, although A's own callback threw.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_FALSE(runner.busy());
}

TEST_F(JobsTest, PollEnteredAgainFromACallback) {
  int calls_b = 0;
  JobOptions outer;
  // Polls again while the outer poll is still handing out A.
  outer.on_done = [&](const JobPtr&) { runner.poll(); };
  JobOptions inner;
  inner.on_done = [&](const JobPtr&) { ++calls_b; };
  JobPtr a = runner.submit("A", outer, [](JobContext&) { return 1; });
  JobPtr b = runner.submit("B", inner, [](JobContext&) { return 2; });
  ASSERT_TRUE(a->wait(10s));
  // B must be ready as well, or the inner poll could find nothing to collect. Each poll returns
  // its own jobs, so B is called once and missing from the outer result.
  ASSERT_TRUE(b->wait(10s));
  const auto collected = runner.poll();
  EXPECT_EQ(calls_b, 1);
  EXPECT_EQ(collected.size(), 1u);  // the inner poll collected B
  EXPECT_EQ(b->state(), JobState::DONE);
}

TEST_F(JobsTest, UnknownInputIsALookupErrorAndUsesNoId) {
  JobOptions options;
  // One known and one unknown id: the message names only the unknown one, and the whole submission
  // is refused.
  options.inputs = {id, "0000ffff"};
  try {
    runner.submit("Work", options, [](JobContext&) {});
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Objects not in scene: 0000ffff");
  }
  EXPECT_FALSE(runner.busy());
  // The first accepted job still gets id 1, so the check of the inputs comes before a number is
  // used up.
  EXPECT_EQ(runner.submit("Next", {}, [](JobContext&) {})->id, 1u);
  runner.wait(10s);
}

TEST_F(JobsTest, ShutdownCancelsRunningDropsQueuedAndRefusesNew) {
  std::promise<void> reached;
  Gate gate;
  std::atomic<bool> queued_ran{false};
  JobPtr running = runner.submit("Running", {}, [&](JobContext& ctx) {
    reached.set_value();
    gate.pass();
    ctx.check_cancelled();
  });
  JobPtr queued = runner.submit("Queued", {}, [&](JobContext&) { queued_ran = true; });
  // Shutdown treats running and queued jobs differently, so the first one must have started before
  // it is called.
  reached.get_future().wait();
  // Returns while the gate is still closed, which shows that it does not wait for the running
  // function.
  runner.shutdown();
  runner.shutdown();  // a second call changes nothing
  EXPECT_THROW(runner.submit("Late", {}, [](JobContext&) {}), std::runtime_error);
  JobOptions io;
  io.io = true;
  EXPECT_THROW(runner.submit("Late save", io, [](JobContext&) {}), std::runtime_error);
  // The short timeout runs out with the gate closed. Only the running job is listed; the dropped
  // one no longer counts as unfinished.
  const auto still = runner.unfinished(0.01s);
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0], running);
  gate.open();
  EXPECT_TRUE(runner.unfinished(10s).empty());
  runner.poll();
  EXPECT_EQ(running->state(), JobState::CANCELLED);
  EXPECT_EQ(queued->state(), JobState::CANCELLED);
  EXPECT_FALSE(queued_ran);
}

TEST_F(JobsTest, TheWakeUpComesFromTheWorkerOnceTheJobCanBeCollected) {
  // The wake-up is where the submitting thread learns of an end: when it is rung,
  // a poll collects the job without waiting for it. It rings for computations and
  // file jobs alike, and for work dropped at shutdown.
  std::mutex lock;
  std::condition_variable rung;
  std::vector<std::thread::id> wakers;
  runner.set_wake([&] {
    // The lock is needed because the wake-up runs on a worker while the test thread waits on the
    // same list.
    std::lock_guard<std::mutex> hold(lock);
    wakers.push_back(std::this_thread::get_id());
    rung.notify_all();
  });
  const auto await_wakes = [&](std::size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate is tested before sleeping, so a wake-up that came earlier is not missed.
    return rung.wait_for(hold, 10s, [&] { return wakers.size() >= count; });
  };
  JobOptions io;
  io.io = true;
  for (const JobOptions& options : {JobOptions{}, io}) {
    const std::size_t before = wakers.size();
    JobPtr job = runner.submit("Quick", options, [](JobContext&) { return 7; });
    ASSERT_TRUE(await_wakes(before + 1));
    EXPECT_NE(wakers.back(), std::this_thread::get_id());
    // No wait on the job before this poll: the wake-up alone must guarantee that it can be
    // collected.
    EXPECT_EQ(runner.poll(), std::vector<JobPtr>{job});
    EXPECT_EQ(job->state(), JobState::DONE);
  }

  Gate gate;
  std::promise<void> reached;
  JobPtr running = runner.submit("Held", {}, [&](JobContext&) {
    reached.set_value();
    gate.pass();
  });
  JobPtr queued = runner.submit("Queued", {}, [](JobContext&) {});
  reached.get_future().wait();
  const std::size_t before = wakers.size();
  runner.shutdown();
  // The gate is still closed, so this ring can only belong to the queued job.
  ASSERT_TRUE(await_wakes(before + 1));  // the dropped job
  gate.open();
  ASSERT_TRUE(await_wakes(before + 2));  // the running one, on its return
  runner.poll();
  EXPECT_EQ(queued->state(), JobState::CANCELLED);
  // The function returned normally, yet the cancel requested by shutdown decides its state.
  EXPECT_EQ(running->state(), JobState::CANCELLED);
}

TEST_F(JobsTest, AClearedWakeUpIsNoLongerCalled) {
  std::atomic<int> calls{0};
  runner.set_wake([&] { ++calls; });
  collect(runner, runner.submit("One", {}, [](JobContext&) {}));
  // The call comes after the job's outcome is recorded; wait for it to be counted.
  for (int i = 0; i < 1000 && calls.load() < 1; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls.load(), 1);
  runner.set_wake(nullptr);
  collect(runner, runner.submit("Two", {}, [](JobContext&) {}));
  runner.shutdown();
  // Leaves a late call some time to show up before the count is compared.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);
}
