#pragma once

// Binder-style IPC: reference-counted objects, parcels, transactions and the service manager.
// Clients use defaultServiceManager() to find services; programs that host services use
// HostedObject and ServiceHost.

#include "platform/hosted_object.h"
#include "platform/ibinder.h"
#include "platform/parcel.h"
#include "platform/ref_base.h"
#include "platform/service_host.h"
#include "platform/service_manager.h"
#include "platform/status.h"
