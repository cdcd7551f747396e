/*
 * Sends one interface query and turns its reply into a name.
 */
#include "tool/registry/interface_query.h"

namespace tulkan {

String16 queryInterfaceName(sp<IBinder> binder, int32_t* status) {
  // Stays 0 when binder is null, so *status then reports no failure while the name stays empty.
  int32_t answer = 0;
  String16 name;
  if (binder != nullptr) {
    Parcel data;
    Parcel reply;
    answer = binder->sendTransaction(INTERFACE_QUERY_CODE, data, reply, 0);
    // A reply that came with a nonzero status is never read.
    if (answer == 0) name = reply.readString16();
  }
  if (status != nullptr) *status = answer;
  return name;
}

}  // namespace tulkan
