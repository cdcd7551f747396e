/*
 * Releases a strong reference, deleting the object when the count reaches zero.
 */
#include "platform/api/ref_base.h"

namespace tulkan {

void RefBase::decStrong() const {
  if (--strongCount_ == 0) delete this;
}

}  // namespace tulkan
