#pragma once

// Intrusive reference counting for platform objects.
//
// An object that derives from RefBase carries its own count of strong references; sp<T> holds one
// such reference and releases it when it ends. The object is deleted when the last reference goes.
// The count is not atomic: objects and their pointers belong to one thread.
//
// Such an object lives on the heap and nowhere else: it is made with makeShared() (or by a factory
// of its class) and ended by its last sp. Its classes declare their destructors protected or
// private, so that one on the stack, in a unique_ptr or deleted by hand does not compile.

#include <cstdint>
#include <utility>

#include "platform/api/export.h"

namespace tulkan {

class TULKAN_PLATFORM_EXPORT RefBase {
 public:
  RefBase(const RefBase&) = delete;
  RefBase& operator=(const RefBase&) = delete;

  /// Adds a strong reference.
  void incStrong() const { ++strongCount_; }
  /// Drops a strong reference; deletes the object when it was the last one.
  void decStrong() const;
  /// The number of strong references held now.
  uint32_t strongCount() const { return strongCount_; }

 protected:
  RefBase() = default;
  virtual ~RefBase() = default;

 private:
  mutable uint32_t strongCount_ = 0;
};

/// A strong pointer: holds one reference to a RefBase object, or nothing.
template <typename T>
class sp {
 public:
  sp() = default;
  sp(std::nullptr_t) {}
  /// Takes a reference to an object made with new (see makeShared), never to one on the stack.
  explicit sp(T* object) : object_(object) { acquire(); }
  sp(const sp& other) : object_(other.object_) { acquire(); }
  sp(sp&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  sp(const sp<U>& other) : object_(other.get()) {
    acquire();
  }
  ~sp() { release(); }

  sp& operator=(sp other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  bool operator==(std::nullptr_t) const { return object_ == nullptr; }
  template <typename U>
  bool operator==(const sp<U>& other) const {
    return object_ == other.get();
  }

  /// Drops the reference now, leaving this pointer null.
  void clear() { sp().swapWith(*this); }

 private:
  void acquire() {
    if (object_ != nullptr) object_->incStrong();
  }
  void release() {
    if (object_ != nullptr) object_->decStrong();
  }
  void swapWith(sp& other) { std::swap(object_, other.object_); }

  T* object_ = nullptr;
};

/// Makes a new reference-counted object and returns the first strong pointer to it.
template <typename T, typename... Args>
sp<T> makeShared(Args&&... args) {
  return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace tulkan
