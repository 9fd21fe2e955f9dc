/*
 * Checks the coroutine tasks: when they start, how values and errors pass between them, how they
 * wait on frames and time, and what frees them. Tests start tasks on a component and step the
 * host, then look at flags and counters that the tasks wrote through references. A task runs
 * inside StartCoroutine up to its first wait, and later parts run during steps. Ownership is the
 * common thread: a task's frame lives as long as the component, awaiting task or Alongside that
 * holds it, and destroying that holder also removes its waits from the scheduler.
 */
#include "hotlaunch/platform/task.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotlaunch/ports/testing/test_host.h"

namespace hotlaunch::platform {
namespace {

using testing::TestHost;

class Host : public Component {};

struct Fixture : ::testing::Test {
  TestHost host;
  // Declared after the host because its initializer uses it; members are built in declaration
  // order.
  Host& owner = host.engine().GetScene().CreateGameObject("owner").AddComponent<Host>();
};

using TaskTest = Fixture;

Task<void> SetFlag(bool& flag) {
  flag = true;
  co_return;
}

TEST_F(TaskTest, DoesNotStartUntilStartedOrAwaited) {
  bool ran = false;
  Task<void> task = SetFlag(ran);
  EXPECT_FALSE(ran);
  owner.StartCoroutine(std::move(task));
  EXPECT_TRUE(ran);  // runs to its first wait inside StartCoroutine

  bool awaitedRan = false;
  auto outer = [](bool& flag, bool& before) -> Task<void> {
    // Calling the function only creates the task. The flag is read before the await, so "before"
    // turns from true to false, which also proves that this body ran.
    Task<void> inner = SetFlag(flag);
    before = flag;
    co_await inner;
  };
  bool seenBefore = true;
  owner.StartCoroutine(outer(awaitedRan, seenBefore));
  EXPECT_FALSE(seenBefore);
  EXPECT_TRUE(awaitedRan);
}

Task<int> Answer() {
  co_return 42;
}

TEST_F(TaskTest, AwaitedTaskHandsBackItsValue) {
  int got = 0;
  auto outer = [](int& out) -> Task<void> { out = co_await Answer(); };
  owner.StartCoroutine(outer(got));
  EXPECT_EQ(got, 42);
}

// The address of a frame on the thread's stack. Not a coroutine and never inlined, so its
// frame is a real stack frame under any compiler: a coroutine's own locals may live in its
// heap-allocated frame and would say nothing about the stack.
[[gnu::noinline]] const char* StackAddress() {
  return static_cast<const char*>(__builtin_frame_address(0));
}

// Each link awaits the next; the innermost records how deep the stack went.
Task<void> Chain(int remaining, const char* base, std::ptrdiff_t& stackUsed) {
  if (remaining == 0) {
    // The stack grows downwards on the usual targets, so an inner frame has the lower address and
    // the difference is positive.
    stackUsed = base - StackAddress();
    co_return;
  }
  // The awaited task is a temporary in this coroutine's frame, so at the innermost link all the
  // frames are alive at once, on the heap.
  co_await Chain(remaining - 1, base, stackUsed);
}

TEST_F(TaskTest, MillionTaskChainEndsWithoutGrowingTheStack) {
  constexpr int kDepth = 1'000'000;
  const char* base = StackAddress();
  std::ptrdiff_t stackUsed = -1;
  auto root = [](const char* b, std::ptrdiff_t& used, bool& done) -> Task<void> {
    co_await Chain(kDepth, b, used);
    // Reached only after every link has finished in turn, so the way back up the chain is tested
    // as well as the way down.
    done = true;
  };
  bool done = false;
  owner.StartCoroutine(root(base, stackUsed, done));
  EXPECT_TRUE(done);
  std::printf("task chain depth %d: %td bytes of stack at the innermost task\n", kDepth, stackUsed);
  // Still -1 if the innermost task never ran.
  EXPECT_GT(stackUsed, 0);
  // 64 KiB shared by a million links is less than one byte each, so no link may leave a stack
  // frame behind.
  EXPECT_LT(stackUsed, 64 * 1024);  // a non-tail resume would need hundreds of MiB here
}

TEST_F(TaskTest, AwaitingAnEmptyTaskIsALogicError) {
  auto await = [](Task<int>& empty, std::string& caught) -> Task<void> {
    try {
      co_await empty;
    } catch (const std::logic_error& e) {
      caught = e.what();
    }
  };
  Task<int> defaulted;
  Task<int> movedFrom = Answer();
  // Takes the real task away on purpose. A moved-from task has to behave like one that never held
  // anything, and the loop below checks both.
  Task<int> taker = std::move(movedFrom);
  for (Task<int>* empty : {&defaulted, &movedFrom}) {
    std::string caught;
    owner.StartCoroutine(await(*empty, caught));
    EXPECT_EQ(caught, "awaiting an empty task");
  }
  std::string caught;
  // Takes the task by value and awaits it as an rvalue, since taking a value is a separate path
  // from borrowing it and needs the same check for emptiness.
  auto awaitMoved = [](Task<void> empty, std::string& out) -> Task<void> {
    try {
      co_await std::move(empty);
    } catch (const std::logic_error& e) {
      out = e.what();
    }
  };
  owner.StartCoroutine(awaitMoved(Task<void>(), caught));
  EXPECT_EQ(caught, "awaiting an empty task");
}

// Counts how often it is copied and moved.
struct Counted {
  explicit Counted(int v) : value(v) {}
  Counted(const Counted& other) : value(other.value), copies(other.copies + 1) {}
  // Marks the source with -1, so that reading a value after it was moved out shows up as -1
  // instead of 7.
  Counted(Counted&& other) noexcept : value(other.value), moves(other.moves + 1) {
    other.value = -1;
  }
  int value;
  int copies = 0;
  int moves = 0;
};

Task<Counted> MakeCounted(int v) {
  co_return Counted(v);
}

TEST_F(TaskTest, ANamedTaskAwaitedTwiceGivesItsValueTwiceAndATakenValueIsNotTakenAgain) {
  std::vector<int> seen;
  std::vector<const Counted*> addresses;
  std::string error;
  auto run = [&]() -> Task<void> {
    Task<Counted> named = MakeCounted(7);
    const Counted& first = co_await named;  // borrowed: stays in the task
    const Counted& second = co_await named;
    // Both references are read before the take below, which would leave -1 behind them.
    seen = {first.value, second.value};
    addresses = {&first, &second};
    // Awaiting the task as an rvalue moves the value out, the third 7 in the list. The task has
    // already finished and does not run again.
    Counted taken = co_await std::move(named);
    seen.push_back(taken.value);
    try {
      Counted again = co_await std::move(named);
      seen.push_back(again.value);
    } catch (const std::logic_error& e) {
      error = e.what();
    }
    try {
      // Borrowing after a take must fail too, or it would hand out the moved-from value.
      co_await named;
    } catch (const std::logic_error& e) {
      error += " / " + std::string(e.what());
    }
  };
  owner.StartCoroutine(run());
  EXPECT_EQ(seen, (std::vector<int>{7, 7, 7}));
  ASSERT_EQ(addresses.size(), 2u);
  // Equal addresses show that both awaits gave the same object inside the task, not two copies.
  EXPECT_EQ(addresses[0], addresses[1]);
  EXPECT_EQ(error,
            "the task's value was already moved out / the task's value was already moved out");

  // A move-only value can be borrowed from a named task, and a temporary's value is moved
  // out without a copy.
  int borrowed = 0, copies = -1;
  auto moveOnly = [&]() -> Task<void> {
    auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(5); };
    Task<std::unique_ptr<int>> t = make();
    std::unique_ptr<int>& held = co_await t;
    // Both awaits reach the same unique_ptr, so the sum is 5 + 5 = 10.
    borrowed = *held + *(co_await t);
    copies = (co_await MakeCounted(1)).copies;
  };
  owner.StartCoroutine(moveOnly());
  EXPECT_EQ(borrowed, 10);
  EXPECT_EQ(copies, 0);
}

TEST_F(TaskTest, DestroyingAnUnstartedTaskFreesWhatItCaptured) {
  auto guard = std::make_shared<int>(1);
  {
    auto make = [](std::shared_ptr<int> held) -> Task<void> {
      (void)held;
      co_return;
    };
    Task<void> task = make(guard);
    // Parameters are copied into the coroutine's frame at the call, before the body starts, so the
    // unstarted task already holds the second reference.
    EXPECT_EQ(guard.use_count(), 2);
  }
  EXPECT_EQ(guard.use_count(), 1);
}

TEST_F(TaskTest, WaitingTaskIsDestroyedWithItsComponent) {
  auto guard = std::make_shared<int>(1);
  bool resumed = false;
  auto waiter = [](std::shared_ptr<int> held, bool& flag) -> Task<void> {
    // Waits in two different ways, so that the step below has to move the task from the frame wait
    // to the timer.
    co_await NextFrame{};
    co_await WaitForSeconds{100};
    flag = true;
    (void)held;
  };
  auto& object = host.engine().GetScene().CreateGameObject("doomed");
  auto& c = object.AddComponent<Host>();
  c.StartCoroutine(waiter(guard, resumed));
  host.Step();  // now parked on the timer
  EXPECT_EQ(host.engine().GetScheduler().WaitingCount(), 1u);
  host.engine().GetScene().Destroy(object);
  host.Step();
  // The count falls to 1 only if the task's frame itself was destroyed; dropping just its timer
  // would leave 2.
  EXPECT_EQ(guard.use_count(), 1);
  EXPECT_EQ(host.engine().GetScheduler().WaitingCount(), 0u);
  host.Step(10, 100);
  EXPECT_FALSE(resumed);
}

TEST_F(TaskTest, ErrorEndsOnlyItsOwnTopLevelTask) {
  int otherFrames = 0;
  auto failing = []() -> Task<void> {
    // Waits first, so that the error is thrown while a frame runs and not inside StartCoroutine.
    co_await NextFrame{};
    throw std::runtime_error("boom");
  };
  auto steady = [](int& frames) -> Task<void> {
    for (;;) {
      co_await NextFrame{};
      ++frames;
    }
  };
  owner.StartCoroutine(failing());
  owner.StartCoroutine(steady(otherFrames));
  host.Step(3);
  EXPECT_TRUE(host.log().Has(LogLevel::Error, "an error ends the task step: boom"));
  EXPECT_EQ(otherFrames, 3);
  // The failed task is off the list and the endless one remains.
  EXPECT_EQ(owner.RunningCoroutineCount(), 1u);
}

TEST_F(TaskTest, ErrorOfAnAwaitedTaskReachesTheAwaitingTask) {
  std::string caught;
  auto inner = []() -> Task<int> {
    co_await NextFrame{};
    throw std::runtime_error("inner failed");
  };
  // Captured references live in the lambda object, not in the task, so the lambda has to stay a
  // named local until the task has ended.
  auto outer = [&]() -> Task<void> {
    try {
      co_await inner();
    } catch (const std::exception& e) {
      caught = e.what();
    }
  };
  owner.StartCoroutine(outer());
  host.Step();
  EXPECT_EQ(caught, "inner failed");
  // An error caught by the awaiting task is handled there and must not also be logged as the end
  // of a top-level task.
  EXPECT_TRUE(host.log().Containing("an error ends the task step").empty());
}

TEST_F(TaskTest, WaitForSecondsFollowsScaledTime) {
  bool done = false;
  auto wait = [](bool& flag, double s) -> Task<void> {
    co_await WaitForSeconds{s};
    flag = true;
  };
  owner.StartCoroutine(wait(done, 1.0));
  // The wait of 1.0 s must still be running after 59 frames and be over after 61, which leaves
  // room for one frame of rounding.
  host.Step(59);
  EXPECT_FALSE(done);
  host.Step(2);
  EXPECT_TRUE(done);

  bool frozen = false;
  host.engine().GetTime().timeScale = 0;
  owner.StartCoroutine(wait(frozen, 0.5));
  // With a time scale of 0 no scaled time passes, however many frames run. The wait keeps its full
  // 0.5 s, which the 31 frames after the reset cover.
  host.Step(600);
  EXPECT_FALSE(frozen);
  host.engine().GetTime().timeScale = 1;
  host.Step(31);
  EXPECT_TRUE(frozen);
}

TEST_F(TaskTest, ZeroSecondWaitStillYieldsOneFrame) {
  bool done = false;
  auto wait = [](bool& flag) -> Task<void> {
    co_await WaitForSeconds{0};
    flag = true;
  };
  owner.StartCoroutine(wait(done));
  EXPECT_FALSE(done);
  host.Step();
  EXPECT_TRUE(done);
}

// Records the order of the frame phases.
class Recorder : public Component {
 public:
  explicit Recorder(std::vector<std::string>& events) : events_(events) {}
  void Start() override {
    events_.push_back("start");
    StartCoroutine(Loop());
  }
  void Update() override { events_.push_back("update"); }

 private:
  // Start launches this before the first update. After "next-frame" in frame 2 the loop goes
  // straight on to wait for the end of that same frame, so frame 2 holds both events. The second
  // pass ends in frame 3, which has no "end-of-frame".
  Task<void> Loop() {
    for (int i = 0; i < 2; ++i) {
      co_await EndOfFrame{};
      events_.push_back("end-of-frame");
      co_await NextFrame{};
      events_.push_back("next-frame");
    }
  }
  std::vector<std::string>& events_;
};

TEST_F(TaskTest, FramePhasesRunInOrder) {
  std::vector<std::string> events;
  host.engine().GetScene().CreateGameObject("rec").AddComponent<Recorder>(events);
  host.Step(3);
  std::vector<std::string> expected{"start",  "update",     "end-of-frame",  // frame 1
                                    "update", "next-frame", "end-of-frame",  // frame 2
                                    "update", "next-frame"};                 // frame 3
  EXPECT_EQ(events, expected);
}

TEST_F(TaskTest, StopCoroutineEndsOneTask) {
  int a = 0, b = 0;
  auto count = [](int& n) -> Task<void> {
    for (;;) {
      co_await NextFrame{};
      ++n;
    }
  };
  Coroutine first = owner.StartCoroutine(count(a));
  owner.StartCoroutine(count(b));
  host.Step(2);
  EXPECT_TRUE(owner.IsRunning(first));
  owner.StopCoroutine(first);
  // The handle can still be asked about after its task has been stopped.
  EXPECT_FALSE(owner.IsRunning(first));
  host.Step(2);
  // Stopped after two frames, "a" keeps its 2, while "b" goes on through all four.
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 4);
}

TEST_F(TaskTest, EndedTasksAreReleased) {
  auto quick = []() -> Task<void> { co_await NextFrame{}; };
  for (int i = 0; i < 100; ++i) owner.StartCoroutine(quick());
  host.Step(2);
  // Tasks that have ended must leave the component's list, or a long-lived component would gather
  // them without limit.
  EXPECT_EQ(owner.RunningCoroutineCount(), 0u);
}

// Tasks side by side: each starts in turn, they wait at the same time, the group ends when
// the last one does, and the first error reaches the awaiting task only then.
TEST_F(TaskTest, WhenAllRunsTasksSideBySide) {
  std::vector<std::string> events;
  auto worker = [](std::vector<std::string>& out, std::string name, int frames) -> Task<void> {
    out.push_back(name + " starts");
    for (int i = 0; i < frames; ++i) co_await NextFrame{};
    out.push_back(name + " ends");
  };
  bool done = false;
  auto outer = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(worker(events, "a", 2));
    tasks.push_back(worker(events, "b", 0));
    tasks.push_back(worker(events, "c", 1));
    co_await WhenAll(std::move(tasks));
    done = true;
  };
  owner.StartCoroutine(outer());
  // Each task runs to its first wait before the next one starts. "b" has no wait, so it ends
  // before "c" starts.
  EXPECT_EQ(events, (std::vector<std::string>{"a starts", "b starts", "b ends", "c starts"}));
  host.Step();
  // "c" ended in this frame, but "a" needs two.
  EXPECT_FALSE(done);
  host.Step();
  // The awaiting task goes on in the same frame in which "a" ends.
  EXPECT_TRUE(done);
  EXPECT_EQ(events.back(), "a ends");

  // Tasks that all end at once: the awaiting task goes on without a frame passing.
  bool atOnce = false;
  auto quick = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(worker(events, "q", 0));
    co_await WhenAll(std::move(tasks));
    // An empty group has no last task to resume the awaiting one, so it has to count as finished
    // from the start.
    co_await WhenAll(std::vector<Task<void>>{});
    atOnce = true;
  };
  owner.StartCoroutine(quick());
  EXPECT_TRUE(atOnce);

  std::string caught;
  int finished = 0;
  auto failing = []() -> Task<void> {
    co_await NextFrame{};
    throw std::runtime_error("one failed");
  };
  auto slow = [](int& count) -> Task<void> {
    for (int i = 0; i < 3; ++i) co_await NextFrame{};
    ++count;
  };
  auto guarded = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(failing());
    tasks.push_back(slow(finished));
    try {
      co_await WhenAll(std::move(tasks));
    } catch (const std::exception& e) {
      caught = e.what();
    }
  };
  owner.StartCoroutine(guarded());
  host.Step();
  EXPECT_EQ(caught, "");  // the other task still runs
  // The slow task needs two more frames and the third is spare. Its count of 1 shows that a
  // failing neighbour does not cut it short.
  host.Step(3);
  EXPECT_EQ(caught, "one failed");
  EXPECT_EQ(finished, 1);
}

TEST_F(TaskTest, AlongsideStartsAtOnceAndEndsWithItsOwner) {
  int frames = 0;
  auto ticker = [](int& count) -> Task<void> {
    for (;;) {
      co_await NextFrame{};
      ++count;
    }
  };
  auto quick = []() -> Task<void> { co_return; };
  {
    // Started by its constructor, without StartCoroutine or a component; the local variable is the
    // owner.
    Alongside<void> beside(ticker(frames));
    EXPECT_FALSE(beside.Done());
    host.Step(3);
    EXPECT_EQ(frames, 3);
    EXPECT_EQ(host.engine().GetScheduler().WaitingCount(), 1u);
    Alongside<void> done(quick());
    // A task without any wait is already done when the constructor returns.
    EXPECT_TRUE(done.Done());
  }
  EXPECT_EQ(host.engine().GetScheduler().WaitingCount(), 0u);  // its wait went with it
  host.Step(2);
  // The count stays at 3, since the ticker was destroyed at the end of the block.
  EXPECT_EQ(frames, 3);
}

TEST_F(TaskTest, DestroyingAWhenAllDestroysItsWaitingTasks) {
  auto guard = std::make_shared<int>(1);
  auto waiter = [](std::shared_ptr<int> held) -> Task<void> {
    co_await WaitForSeconds{100};
    (void)held;
  };
  auto& object = host.engine().GetScene().CreateGameObject("doomed");
  auto& c = object.AddComponent<Host>();
  auto group = [&]() -> Task<void> {
    std::vector<Task<void>> tasks;
    tasks.push_back(waiter(guard));
    tasks.push_back(waiter(guard));
    co_await WhenAll(std::move(tasks));
  };
  c.StartCoroutine(group());
  host.Step();
  // The two timers only: the group's own task waits for its members, not on the scheduler.
  EXPECT_EQ(host.engine().GetScheduler().WaitingCount(), 2u);
  host.engine().GetScene().Destroy(object);
  host.Step();
  // Destruction runs down from the component to its group task and on to both members, whose
  // frames each held a copy.
  EXPECT_EQ(guard.use_count(), 1);
  EXPECT_EQ(host.engine().GetScheduler().WaitingCount(), 0u);
}

}  // namespace
}  // namespace hotlaunch::platform
