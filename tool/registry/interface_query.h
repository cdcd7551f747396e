#pragma once

// Asks an object for the name of the interface it implements.

#include "platform/api/ibinder.h"
#include "platform/api/ref_base.h"
#include "platform/api/string16.h"

namespace tulkan {

/// Sends INTERFACE_QUERY_CODE with an empty data parcel and returns the first string of the reply.
/// Returns the empty name, which stands for no answer, when binder is null (nothing is sent) or
/// the transaction's status is not 0. *status, when given, receives the transaction's status (kOk
/// when nothing was sent).
String16 queryInterfaceName(sp<IBinder> binder, int32_t* status = nullptr);

}  // namespace tulkan
