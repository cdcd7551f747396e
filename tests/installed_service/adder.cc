// A service built outside the tulkan tree against the installed platform library: "adder NAME"
// registers an object that adds two 32-bit integers (code 1), detaches once registered, and
// serves until the service manager is gone for good: when it went away, looked for again for five
// seconds. adder_client.cc uses the rest of the installed API.

#include <cstdio>

#include "platform/api/binder.h"
#include "platform/api/detach.h"
#include "platform/api/service_host.h"

namespace {

class Adder : public tulkan::HostedObject {
 public:
  Adder() : HostedObject(tulkan::String16("example.IAdder")) {}

 protected:
  int32_t onRequest(const tulkan::Credentials& /*caller*/, uint32_t code, tulkan::Parcel& data,
                    tulkan::Parcel& reply, uint32_t /*flags*/) override {
    if (code != 1 || data.readString16() != interfaceName()) return tulkan::kUnknownRequest;
    const auto a = static_cast<uint32_t>(data.readInt32());
    const auto b = static_cast<uint32_t>(data.readInt32());
    if (data.hasError()) return 2;
    reply.writeInt32(static_cast<int32_t>(a + b));
    return tulkan::kOk;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: adder NAME\n");
    return 1;
  }
  tulkan::sp<tulkan::ServiceHost> host;
  const tulkan::Status connected = tulkan::ServiceHost::connect(&host);
  if (!connected.ok()) {
    std::fprintf(stderr, "adder: %s\n", connected.message().c_str());
    return 1;
  }
  tulkan::ReconnectPolicy policy;
  policy.giveUpAfter = std::chrono::seconds(5);
  host->setReconnectPolicy(policy);
  if (host->registerService(tulkan::String16(argv[1]), tulkan::makeShared<Adder>()) !=
      tulkan::kOk) {
    return 1;
  }
  const tulkan::Status detached = tulkan::detachProcess();
  if (!detached.ok()) {
    std::fprintf(stderr, "adder: %s\n", detached.message().c_str());
    return 1;
  }
  // serve() returns only when the manager is gone for good, or a new one gave the name to another.
  (void)host->serve();
  return host->lostNames().empty() ? 0 : 1;
}
