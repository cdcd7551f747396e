#pragma once

// An object that answers transactions: a reference to a service in another process, or an object
// this process hosts.

#include <cstdint>

#include "platform/api/export.h"
#include "platform/api/parcel.h"
#include "platform/api/ref_base.h"

namespace tulkan {

/// The transaction every object answers with status 0 and its interface name as the first 16-bit
/// string of the reply: the characters '_', 'N', 'T', 'F' packed first character highest.
inline constexpr uint32_t INTERFACE_QUERY_CODE = 0x5F4E5446;

/// A transaction flag: the caller sends the request and does not wait; the host answers nothing.
/// sendTransaction() then returns kOk once the request is sent, with an empty reply.
inline constexpr uint32_t kOneWay = 1;

class TULKAN_PLATFORM_EXPORT IBinder : public RefBase {
 public:
  /// Sends one transaction and waits for its answer. Returns 0 when the object answered with 0,
  /// the object's own status when it answered with another, or a negative platform status when
  /// the transaction could not be made (see status.h). The reply receives the answer's bytes and,
  /// when the status is not 0, carries the status as well. flags is 0, or kOneWay.
  virtual int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel& reply,
                                  uint32_t flags) = 0;

  /// For an object hosted by this process: stores its handle and returns true.
  virtual bool localHandle(uint32_t* /*handle*/) const { return false; }

 protected:
  ~IBinder() override = default;
};

}  // namespace tulkan
