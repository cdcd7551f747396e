#pragma once

// Binder-style IPC as a client sees it: reference-counted objects, parcels, transactions and the
// service manager. Clients use defaultServiceManager() to find services. Programs that host
// services include platform/service_host.h as well.

#include "platform/ibinder.h"
#include "platform/parcel.h"
#include "platform/ref_base.h"
#include "platform/service_manager.h"
#include "platform/status.h"
