/*
 * Checks that sp counts references correctly, using a RefBase subclass that sets a flag of the
 * test's when it is destroyed: copies and conversions to a base add a reference, moves transfer
 * it, and clearing or reassigning drops it.
 */
#include "platform/api/ref_base.h"

#include <gtest/gtest.h>

namespace tulkan {
namespace {

class Tracked : public RefBase {
 public:
  explicit Tracked(bool* deleted) : deleted_(deleted) {}
  ~Tracked() override { *deleted_ = true; }

 private:
  bool* deleted_;
};

class Derived : public Tracked {
 public:
  using Tracked::Tracked;
};

TEST(RefBaseTest, DeletesWithTheLastReference) {
  bool deleted = false;
  sp<Tracked> first = makeShared<Tracked>(&deleted);
  EXPECT_EQ(first->strongCount(), 1u);
  {
    sp<Tracked> copy(first);
    sp<Tracked> assigned;
    // The by-value parameter adds one reference before the swap, so first, copy and assigned make
    // a count of 3.
    assigned = copy;
    EXPECT_EQ(first->strongCount(), 3u);
    EXPECT_TRUE(assigned == first);
  }
  EXPECT_EQ(first->strongCount(), 1u);
  EXPECT_FALSE(deleted);
  first.clear();
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(first == nullptr);
  EXPECT_FALSE(first);
}

TEST(RefBaseTest, MovesTransferTheReference) {
  bool deleted = false;
  sp<Tracked> first = makeShared<Tracked>(&deleted);
  sp<Tracked> moved(std::move(first));
  EXPECT_TRUE(first == nullptr);
  EXPECT_EQ(moved->strongCount(), 1u);
  sp<Tracked> target;
  target = std::move(moved);
  EXPECT_TRUE(moved == nullptr);
  EXPECT_EQ(target->strongCount(), 1u);
  // Self-assignment keeps the object. It goes through a reference, as it does in real code
  // (a = *p with p == &a), since a plain "target = target" is rejected by clang's
  // -Wself-assign-overloaded.
  const sp<Tracked>& alias = target;
  // The by-value parameter takes a second reference before the swap and releases it after, so the
  // count returns to 1.
  target = alias;
  EXPECT_EQ(target->strongCount(), 1u);
  EXPECT_FALSE(deleted);
  target = nullptr;
  EXPECT_TRUE(deleted);
}

TEST(RefBaseTest, AssignmentReleasesTheOldObject) {
  bool firstDeleted = false;
  bool secondDeleted = false;
  sp<Tracked> holder = makeShared<Tracked>(&firstDeleted);
  sp<Tracked> other = makeShared<Tracked>(&secondDeleted);
  // The parameter receives holder's old object and releases it as its last reference, deleting it
  // here.
  holder = other;
  EXPECT_TRUE(firstDeleted);
  EXPECT_FALSE(secondDeleted);
  EXPECT_EQ(other->strongCount(), 2u);
  other.clear();
  other.clear();  // clearing a null pointer does nothing
  EXPECT_FALSE(secondDeleted);
  holder.clear();
  EXPECT_TRUE(secondDeleted);
}

TEST(RefBaseTest, ConvertsToABaseWithoutLosingCount) {
  bool deleted = false;
  sp<Derived> derived = makeShared<Derived>(&deleted);
  {
    sp<RefBase> base = derived;
    EXPECT_EQ(base->strongCount(), 2u);
    EXPECT_TRUE(base == derived);
  }
  EXPECT_EQ(derived->strongCount(), 1u);
  // Converting sp<Derived> to sp<Tracked> adds a reference, so dropping derived leaves the object
  // alive.
  sp<Tracked> tracked = derived;
  derived.clear();
  EXPECT_FALSE(deleted);
  tracked.clear();
  EXPECT_TRUE(deleted);
}

}  // namespace
}  // namespace tulkan
