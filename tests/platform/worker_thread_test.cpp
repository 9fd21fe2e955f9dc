// Work handed to another thread resumes its task within the same network phase; errors
// come back; a task that goes away never leaves its job running on what it owned. Slots
// go to waiting tasks in the order they asked.
#include "hotlaunch/platform/worker_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hotlaunch/platform/task_slots.h"
#include "hotlaunch/ports/testing/test_host.h"

namespace hotlaunch::platform {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TestHost;

class Host : public Component {};

struct WorkerThreadTest : ::testing::Test {
  WorkerThread worker;  // first: it outlives the tasks the host's scene still holds
  TestHost host;
  Host& owner = host.engine().GetScene().CreateGameObject("owner").AddComponent<Host>();

  // One frame, then a network phase that may last up to `seconds`.
  void Frame(double seconds) {
    host.engine().RunFrame(1.0 / 60);
    host.engine().RunNetworkPhase(Clock::now() +
                                  std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  }
};

TEST_F(WorkerThreadTest, AChainOfJobsEndsInOneNetworkPhase) {
  int done = 0;
  bool ended = false;
  auto chain = [](WorkerThread& w, int& count, bool& end) -> Task<void> {
    for (int i = 0; i < 200; ++i) co_await w.Run([&count] { ++count; });
    end = true;
  };
  owner.StartCoroutine(chain(worker, done, ended));
  EXPECT_FALSE(ended);  // the first job was handed off, not run here
  Frame(30);
  // Resumed as each job ended: a frame each would have taken 200 frames.
  EXPECT_EQ(done, 200);
  EXPECT_TRUE(ended);
}

TEST_F(WorkerThreadTest, AJobsErrorReachesItsTaskAndTheNextJobStillRuns) {
  std::string caught;
  bool after = false;
  auto task = [](WorkerThread& w, std::string& error, bool& next) -> Task<void> {
    try {
      co_await w.Run([] { throw std::runtime_error("disk full"); });
    } catch (const std::exception& e) {
      error = e.what();
    }
    co_await w.Run([&next] { next = true; });
  };
  owner.StartCoroutine(task(worker, caught, after));
  Frame(30);
  EXPECT_EQ(caught, "disk full");
  EXPECT_TRUE(after);
}

TEST_F(WorkerThreadTest, ATaskDestroyedWhileItsJobRunsWaitsForIt) {
  auto owned = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> started{false};
  auto task = [](WorkerThread& w, std::shared_ptr<std::atomic<int>> mine,
                 std::atomic<bool>& running) -> Task<void> {
    // The job writes into what the task owns, after the task has been told to go.
    co_await w.Run([&mine, &running] {
      running = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      *mine = 1;
    });
    *mine = 2;  // never reached
  };
  auto& object = host.engine().GetScene().CreateGameObject("doomed");
  object.AddComponent<Host>().StartCoroutine(task(worker, owned, started));
  while (!started) std::this_thread::yield();
  host.engine().GetScene().Destroy(object);
  host.Step();  // destroys the task, which waits for its job
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(*owned, 1);
  EXPECT_EQ(host.engine().GetScheduler().WaitingCount(), 0u);
  // No wait is left counted: the network phase has nothing to wait for.
  const auto before = Clock::now();
  Frame(20);
  EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
}

TEST_F(WorkerThreadTest, AJobNotStartedIsTakenBackWithItsTask) {
  std::atomic<bool> release{false};
  std::atomic<bool> secondRan{false};
  auto blocker = [](WorkerThread& w, std::atomic<bool>& go) -> Task<void> {
    co_await w.Run([&go] {
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  };
  auto second = [](WorkerThread& w, std::atomic<bool>& ran) -> Task<void> {
    co_await w.Run([&ran] { ran = true; });
  };
  owner.StartCoroutine(blocker(worker, release));
  auto& object = host.engine().GetScene().CreateGameObject("doomed");
  object.AddComponent<Host>().StartCoroutine(second(worker, secondRan));
  host.engine().GetScene().Destroy(object);
  host.Step();
  release = true;
  Frame(30);
  EXPECT_FALSE(secondRan);
}

TEST(TaskSlotsTest, SlotsGoToWaitingTasksInOrderAndALeaverLosesItsPlace) {
  TestHost host;
  Host& owner = host.engine().GetScene().CreateGameObject("owner").AddComponent<Host>();
  TaskSlots slots(1);
  std::vector<std::string> order;
  auto taker = [](TaskSlots& s, std::vector<std::string>& log, std::string name) -> Task<void> {
    co_await s.Take();
    log.push_back(name);
  };
  owner.StartCoroutine(taker(slots, order, "a"));  // takes the free slot at once
  owner.StartCoroutine(taker(slots, order, "b"));
  auto& leaver = host.engine().GetScene().CreateGameObject("leaver");
  leaver.AddComponent<Host>().StartCoroutine(taker(slots, order, "gone"));
  owner.StartCoroutine(taker(slots, order, "c"));
  EXPECT_EQ(order, std::vector<std::string>({"a"}));
  host.engine().GetScene().Destroy(leaver);
  host.Step();
  slots.Give();  // to b, at once
  EXPECT_EQ(order, std::vector<std::string>({"a", "b"}));
  slots.Give();  // past the one that left, to c
  EXPECT_EQ(order, std::vector<std::string>({"a", "b", "c"}));
  slots.Give();  // nobody waits: the slot is free again
  owner.StartCoroutine(taker(slots, order, "d"));
  EXPECT_EQ(order, std::vector<std::string>({"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace hotlaunch::platform
