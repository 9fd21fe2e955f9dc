/*
 * Runs small scenes frame by frame and checks when components get their lifecycle calls and
 * messages. A probe component appends one word per call to a list that the test owns, and each
 * test compares that list with the expected order after stepping the host. Awake runs inside
 * AddComponent, while Start and Update wait for a frame. Destroying an object hides it at once,
 * but OnDestroy and removal come with the next step. Messages are queued on sending and delivered
 * during a step.
 */
#include "hotlaunch/platform/scene.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hotlaunch/ports/testing/test_host.h"

namespace hotlaunch::platform {
namespace {

using testing::TestHost;

class Probe : public Component {
 public:
  explicit Probe(std::vector<std::string>& events) : events_(events) {
    RegisterMessage("Ping", [this](const std::string& text) {
      // Adds "!" when the handler runs on a thread other than the one that built the probe, so a
      // message delivered on the wrong thread fails the text comparison.
      events_.push_back("ping:" + text + (mainThread_ == std::this_thread::get_id() ? "" : "!"));
    });
  }
  void Awake() override { events_.push_back("awake"); }
  void Start() override { events_.push_back("start"); }
  void Update() override { events_.push_back("update"); }
  void OnApplicationFocus(bool focus) override { events_.push_back(focus ? "focus" : "blur"); }
  void OnDestroy() override { events_.push_back("destroy"); }

 private:
  std::vector<std::string>& events_;
  std::thread::id mainThread_ = std::this_thread::get_id();
};

// Throws from inside AddComponent, at the point where the component already belongs to its object
// and has to be taken off again.
class FailsToAwake : public Component {
 public:
  void Awake() override { throw std::runtime_error("no record"); }
};

TEST(SceneTest, LifecycleStepsRunInOrder) {
  std::vector<std::string> events;  // outlives the host, whose tear-down still records
  TestHost host;
  auto& object = host.engine().GetScene().CreateGameObject("probe");
  object.AddComponent<Probe>(events);
  EXPECT_EQ(events, std::vector<std::string>{"awake"});
  // The first frame gives start and update, the second only update.
  host.Step(2);
  host.engine().SetApplicationFocus(false);
  host.engine().GetScene().Destroy(object);
  // The object is already marked destroyed, so this frame adds "destroy" but no third "update".
  host.Step();
  EXPECT_EQ(events,
            (std::vector<std::string>{"awake", "start", "update", "update", "blur", "destroy"}));
}

TEST(SceneTest, InactiveObjectsAreNotUpdatedOrFound) {
  std::vector<std::string> events;  // outlives the host, whose tear-down still records
  TestHost host;
  auto& parent = host.engine().GetScene().CreateGameObject("parent");
  auto& child = host.engine().GetScene().CreateGameObject("child", &parent);
  child.AddComponent<Probe>(events);
  parent.SetActive(false);
  host.Step(2);
  // Awake ran in AddComponent while the parent was still active. Start is held back as well as
  // Update: the child's own flag is on, but an inactive parent is enough to stop both.
  EXPECT_EQ(events, std::vector<std::string>{"awake"});
  EXPECT_EQ(host.engine().GetScene().Find("child"), nullptr);
  // Looking up a child through its parent ignores the active state, unlike the scene-wide Find
  // above.
  EXPECT_EQ(parent.FindChild("child"), &child);
  parent.SetActive(true);
  host.Step();
  // Start comes in the first active frame, just before that frame's update.
  EXPECT_EQ(events, (std::vector<std::string>{"awake", "start", "update"}));
  EXPECT_EQ(host.engine().GetScene().Find("child"), &child);
}

TEST(SceneTest, FailedCreationStepRemovesTheComponent) {
  TestHost host;
  auto& object = host.engine().GetScene().CreateGameObject("o");
  EXPECT_THROW(object.AddComponent<FailsToAwake>(), std::runtime_error);
  EXPECT_TRUE(object.components().empty());
  // Runs a frame after the failure, so that a component still registered with the engine would
  // show up in the count below.
  host.Step();
  EXPECT_EQ(host.engine().ComponentCount(), 0u);
}

TEST(SceneTest, DestroyedObjectReadsAsGoneAtOnceAndLeavesAtFrameEnd) {
  std::vector<std::string> events;  // outlives the host, whose tear-down still records
  TestHost host;
  auto& object = host.engine().GetScene().CreateGameObject("o");
  ObjectRef<Probe> probe = &object.AddComponent<Probe>(events);
  ObjectRef<GameObject> ref = &object;
  host.engine().GetScene().Destroy(object);
  // The reference to the component goes empty together with the one to its object, although only
  // the object was destroyed.
  EXPECT_FALSE(probe);
  EXPECT_FALSE(ref);
  EXPECT_EQ(host.engine().GetScene().Find("o"), nullptr);
  EXPECT_EQ(host.engine().GetScene().roots().size(), 1u);  // still there until the frame ends
  host.Step();
  EXPECT_TRUE(host.engine().GetScene().roots().empty());
  EXPECT_EQ(events.back(), "destroy");
}

TEST(SceneTest, MessagesFromAnyThreadArriveOnTheMainThreadAtFrameStart) {
  std::vector<std::string> events;  // outlives the host, whose tear-down still records
  TestHost host;
  host.engine().GetScene().CreateGameObject("target").AddComponent<Probe>(events);
  // Gets Start out of the way, so that after the clear the list holds only what the message and
  // the next frame add.
  host.Step();
  events.clear();
  std::thread sender([&] { host.engine().SendMessage("target", "Ping", "hello"); });
  // Joining first means the send has finished before the list is read, so an empty list shows
  // queuing and not a slow thread.
  sender.join();
  EXPECT_TRUE(events.empty());  // queued, not delivered on the sending thread
  host.Step();
  // The message comes before the same frame's update, and without the "!" of a foreign thread.
  EXPECT_EQ(events, (std::vector<std::string>{"ping:hello", "update"}));
}

TEST(SceneTest, MessageToAMissingObjectOrMethodWarnsWithBothNames) {
  std::vector<std::string> events;  // outlives the host, whose tear-down still records
  TestHost host;
  host.engine().GetScene().CreateGameObject("target").AddComponent<Probe>(events);
  host.engine().SendMessage("nobody", "Ping", "x");
  host.engine().SendMessage("target", "Pong", "x");
  host.Step();
  EXPECT_TRUE(
      host.log().Has(LogLevel::Warning, "SendMessage: no object \"nobody\" for method \"Ping\""));
  EXPECT_TRUE(
      host.log().Has(LogLevel::Warning, "SendMessage: object \"target\" has no method \"Pong\""));
  // Neither message may reach the handler: one names another object, the other a method the probe
  // did not register.
  EXPECT_EQ(std::count(events.begin(), events.end(), "ping:x"), 0);
}

}  // namespace
}  // namespace hotlaunch::platform
