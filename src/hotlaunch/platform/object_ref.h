#pragma once
// A weak reference to a scene object or component. It reads as null once the target is
// destroyed or marked for destruction, so holders never touch freed memory.
#include <memory>

namespace hotlaunch::platform {

// Base of everything a scene can destroy: carries the life token that refs watch.
class SceneItem {
 public:
  SceneItem() = default;
  SceneItem(const SceneItem&) = delete;
  SceneItem& operator=(const SceneItem&) = delete;
  virtual ~SceneItem() = default;

  // True from the moment destruction is requested until the item is gone.
  bool IsDestroying() const { return destroying_; }

 protected:
  void MarkDestroying() { destroying_ = true; }

 private:
  template <class T>
  friend class ObjectRef;
  std::shared_ptr<char> life_ = std::make_shared<char>();
  bool destroying_ = false;
};

template <class T>
class ObjectRef {
 public:
  ObjectRef() = default;
  ObjectRef(T* target) : target_(target) {  // NOLINT: implicit by design, like a pointer
    if (target_) life_ = static_cast<const SceneItem*>(target_)->life_;
  }

  T* Get() const {
    if (!target_ || life_.expired() || static_cast<const SceneItem*>(target_)->IsDestroying())
      return nullptr;
    return target_;
  }
  T* operator->() const { return Get(); }
  explicit operator bool() const { return Get() != nullptr; }
  void Reset() { *this = ObjectRef(); }

 private:
  T* target_ = nullptr;
  std::weak_ptr<char> life_;
};

}  // namespace hotlaunch::platform
