#include "tool/registry/interface_query.h"

namespace tulkan {

String16 queryInterfaceName(sp<IBinder> binder) {
  if (binder == nullptr) return String16();
  Parcel data;
  Parcel reply;
  if (binder->sendTransaction(INTERFACE_QUERY_CODE, data, reply, 0) != 0) return String16();
  return reply.readString16();
}

}  // namespace tulkan
