#pragma once

// Binder-style IPC as a client sees it: reference-counted objects, parcels, transactions and the
// service manager. Clients use defaultServiceManager() to find services. Programs that host
// services include platform/service_host.h as well.

#include "platform/api/ibinder.h"
#include "platform/api/parcel.h"
#include "platform/api/ref_base.h"
#include "platform/api/service_manager.h"
#include "platform/api/status.h"
