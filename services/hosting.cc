#include "services/hosting.h"

#include <string>
#include <vector>

#include "platform/api/binder.h"
#include "platform/api/detach.h"
#include "platform/api/service_host.h"
#include "platform/api/text.h"

namespace tulkan {
namespace {

// The failure that a manager's refusal of a name makes.
std::string refusal(const std::string& name, int32_t status) {
  return "cannot register " + name + ": " + statusText(status);
}

}  // namespace

Status hostServices(const std::vector<NamedService>& services, bool detach) {
  sp<ServiceHost> host;
  const Status connected = ServiceHost::connect(&host);
  // Nothing listening is the usual case and said plainly; any other cause as it is.
  if (connected.code() == kDeadPeer) {
    return Status(kDeadPeer, "no service manager answers at " + serviceManagerPath());
  }
  if (!connected.ok()) return connected;
  for (const NamedService& service : services) {
    const int32_t status = host->registerService(String16(service.name.c_str()), service.object);
    if (status != kOk) return Status(status, refusal(service.name, status));
  }
  if (detach) {
    const Status detached = detachProcess();
    if (!detached.ok()) return detached;
  }
  // serve() outlives a restart of the manager, the objects' state with it: it returns when no
  // manager came back in time, or when a new one gave a name to another process meanwhile.
  const Status served = host->serve();
  if (!host->lostNames().empty()) {
    // The names as they were given, not as they came back through 16-bit text.
    std::string lines;
    for (const ServiceHost::LostName& lost : host->lostNames()) {
      for (const NamedService& service : services) {
        if (String16(service.name.c_str()) != lost.name) continue;
        if (!lines.empty()) lines += '\n';
        lines += refusal(service.name, lost.status);
        break;
      }
    }
    return Status(served.code(), lines);
  }
  // Serving itself failing (the event loop) is told as what it is; any other end is the manager's.
  if (!served.ok() && served.code() != kDeadPeer) return served;
  return Status(kDeadPeer, "the service manager closed the connection");
}

}  // namespace tulkan
