/*
 * Checks how Manager creates its shared instance: on first access, on an object named after the
 * type, and again after destruction or a failed creation. Each test builds its own TestHost and
 * looks at the scene to see which objects exist. The static members of the sample managers outlive
 * a host, so tests that depend on them set them first.
 */
#include "hotlaunch/base/manager.h"

#include <gtest/gtest.h>

#include "hotlaunch/buildinfo/b_update_data.h"
#include "hotlaunch/ports/testing/test_host.h"
#include "hotlaunch/sdk/b_sdk_manager.h"

namespace hotlaunch::base {
namespace {

// Counts its Awake calls, which shows whether an access created an instance or found one.
class Plain : public Manager<Plain> {
 public:
  static constexpr std::string_view kTypeFullName = "Plain";
  void Awake() override { ++creations; }
  static inline int creations = 0;
};

class Other : public Manager<Other> {
 public:
  // Has a second dot, to show that only the part up to the first one is dropped from the object's
  // name.
  static constexpr std::string_view kTypeFullName = "Base.Inner.Other";
};

// A service whose creation step fails until told otherwise; it answers the message "Ping".
class Fragile : public Manager<Fragile> {
 public:
  static constexpr std::string_view kTypeFullName = "Fragile";
  Fragile() {
    // Appends instead of assigning, so a message delivered twice or too early would show in the
    // text.
    RegisterMessage("Ping", [](const std::string& text) { pings += text; });
  }
  void Awake() override {
    if (failing) throw std::runtime_error("not ready");
  }
  // Static, because the test must set it before an instance exists.
  static inline bool failing = true;
  static inline std::string pings;
};

size_t CountNamed(platform::Scene& scene, std::string_view name) {
  size_t n = 0;
  // Adds 1 for each match. Only roots are searched, and objects already marked for destruction do
  // not count.
  for (const auto& root : scene.roots()) n += root->name() == name && !root->IsDestroying();
  return n;
}

TEST(ManagerTest, FirstAccessCreatesOneObjectNamedAfterTheType) {
  platform::testing::TestHost host;
  host.resources().Set("GameVersion", "{}");
  buildinfo::B_UpdateData::Instance().InitGameVersion();  // the manager's creation step reads it
  auto& scene = host.engine().GetScene();
  sdk::B_SDKManager& first = sdk::B_SDKManager::Instance();
  // The second access must return the same object, and the count below must stay at one.
  EXPECT_EQ(&sdk::B_SDKManager::Instance(), &first);
  EXPECT_EQ(CountNamed(scene, "B_SDKManager"), 1u);
  EXPECT_EQ(first.gameObject().name(), "B_SDKManager");
  EXPECT_EQ(first.gameObject().parent(), nullptr);
  EXPECT_TRUE(first.gameObject().activeSelf());

  Other& other = Other::Instance();
  // "Base.Inner.Other" loses "Base." and keeps the rest.
  EXPECT_EQ(other.gameObject().name(), "Inner.Other");
  EXPECT_NE(&other.gameObject(), &first.gameObject());
  EXPECT_EQ(ManagerObjectName("Base.B_PhpManager"), "B_PhpManager");
  EXPECT_EQ(ManagerObjectName("NoNamespace"), "NoNamespace");
}

TEST(ManagerTest, DestroyedInstanceIsCreatedAgain) {
  platform::testing::TestHost host;
  Plain::creations = 0;
  Plain* first = &Plain::Instance();
  EXPECT_EQ(Plain::creations, 1);
  host.engine().GetScene().Destroy(first->gameObject());
  // Runs a frame so that the requested destruction is carried out before the next access.
  host.Step();
  Plain& second = Plain::Instance();
  // Creations are compared rather than addresses, since a new instance may reuse the old memory.
  EXPECT_EQ(Plain::creations, 2);
  EXPECT_EQ(CountNamed(host.engine().GetScene(), "Plain"), 1u);
  EXPECT_EQ(&Plain::Instance(), &second);
}

TEST(ManagerTest, ComponentAddedElsewhereLivesSideBySide) {
  platform::testing::TestHost host;
  // A component added by hand does not become the shared instance: Instance() still makes its own
  // object, and both remain.
  auto& elsewhere = host.engine().GetScene().CreateGameObject("elsewhere").AddComponent<Plain>();
  Plain& shared = Plain::Instance();
  EXPECT_NE(&shared, &elsewhere);
  EXPECT_EQ(CountNamed(host.engine().GetScene(), "Plain"), 1u);
  EXPECT_EQ(CountNamed(host.engine().GetScene(), "elsewhere"), 1u);
}

TEST(ManagerTest, FailedCreationStepLeavesNoObjectAndTheNextAccessMakesAWholeOne) {
  platform::testing::TestHost host;
  auto& scene = host.engine().GetScene();
  Fragile::failing = true;
  EXPECT_THROW(Fragile::Instance(), std::runtime_error);
  EXPECT_EQ(scene.Find("Fragile"), nullptr) << "no half-made object takes its messages";
  // Sent while no object has the name, this message must be dropped, not kept for the instance
  // made later; the final check finds "heard" alone.
  host.engine().SendMessage("Fragile", "Ping", "lost");
  host.Step();
  EXPECT_EQ(CountNamed(scene, "Fragile"), 0u);

  Fragile::failing = false;
  Fragile& made = Fragile::Instance();
  // The scene finds the same object that Instance() returned, so messages by name reach it.
  EXPECT_EQ(scene.Find("Fragile"), &made.gameObject());
  host.engine().SendMessage("Fragile", "Ping", "heard");
  host.Step();
  EXPECT_EQ(Fragile::pings, "heard");
  EXPECT_EQ(CountNamed(scene, "Fragile"), 1u);
}

}  // namespace
}  // namespace hotlaunch::base
