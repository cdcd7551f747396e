// A client built outside the tulkan tree against the installed platform library. "adder_client
// NAME" calls the adder registered under NAME and follows the registry; on the way it uses every
// function and class that the installed headers declare (adder.cc uses the rest of ServiceHost and
// detachProcess), so that building it against a shared library shows them all exported. It prints
// the call timeout, the number of services, the adder's reply to 40 + 2 and a last line; it ends
// with status 1, saying which, at the first answer that is not the one promised.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/api/binder.h"
#include "platform/api/credentials.h"
#include "platform/api/deadline.h"
#include "platform/api/hosted_object.h"
#include "platform/api/text.h"
#include "platform/api/unique_fd.h"

namespace tulkan {
namespace {

using std::chrono::seconds;

void require(bool held, const char* what) {
  if (held) return;
  aerr << "adder_client: " << what << endl;
  std::exit(1);
}

// Doubles an int32 for callers in this process, and says who called.
class Doubler : public HostedObject {
 public:
  Doubler() : HostedObject(String16("example.IDoubler")) {}

 protected:
  ~Doubler() override = default;
  int32_t onRequest(const Credentials& caller, uint32_t code, Parcel& data, Parcel& reply,
                    uint32_t /*flags*/) override {
    if (code != 1) return kUnknownRequest;
    reply.writeInt32(2 * data.readInt32());
    writeCredentials(reply, caller);
    return kOk;
  }
};

// A connection to the manager of this program's own making, for a watch.
UniqueFd connectToManager() {
  const std::string path = serviceManagerPath();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  require(path.size() < sizeof address.sun_path, "the manager's path is too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  require(socket.valid() && ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                      sizeof address) == 0,
          "cannot connect to the manager");
  return socket;
}

// Reads the events of a watch up to kCurrentNamesSent and returns how many names came.
unsigned currentNames(RegistryWatch& watch) {
  unsigned names = 0;
  RegistryWatch::Event event;
  while (true) {
    require(watch.next(Deadline::after(seconds(5)), &event) == kOk, "a watch ended");
    if (event.kind == RegistryWatch::Event::kCurrentNamesSent) return names;
    require(event.kind == RegistryWatch::Event::kAdded, "a removal among the current names");
    ++names;
  }
}

void checkLocalParts() {
  require(isDeliveryFailure(kTimedOut) && !isDeliveryFailure(2), "isDeliveryFailure");
  require(statusText(kDeadPeer) == "service died", "statusText");
  errno = EACCES;
  const Status refused = Status::fromErrno("open x");
  require(refused.code() == kPermissionDenied && statusFromErrno(EACCES) == kPermissionDenied &&
              refused.message() == std::string("open x: ") + std::strerror(EACCES),
          "Status::fromErrno");
  std::chrono::milliseconds parsed{};
  require(parseSeconds("0.25", &parsed) && parsed.count() == 250, "parseSeconds");
  require(Deadline::never().remainingMs() == -1 &&
              Deadline::at(Deadline::Clock::now()).remainingMs() == 0 &&
              Deadline::after(seconds(5)).remainingMs() > 4000,
          "Deadline");

  const sp<HostedObject> doubler = makeShared<Doubler>();
  Parcel data;
  data.writeInt32(21);
  Parcel reply;
  require(doubler->sendTransaction(1, data, reply, 0) == kOk && reply.readInt32() == 42,
          "a call within the process");
  const Credentials caller = readCredentials(reply);
  require(caller.uid == ownCredentials().uid && caller.pid == ownCredentials().pid,
          "the credentials of a call within the process");
  Parcel query;
  require(doubler->handleTransaction(caller, INTERFACE_QUERY_CODE, query, reply, 0) == kOk &&
              reply.readString16() == doubler->interfaceName(),
          "the interface query");
  uint32_t handle = 0;
  Parcel items;
  items.writeString16(String16("a"));
  items.writeOptionalString16(std::nullopt);
  items.writeStrongBinder(nullptr);
  require(!doubler->localHandle(&handle) && !items.hasError(), "an object no host holds");
  items.writeStrongBinder(doubler);
  Parcel read(items.bytes());
  require(read.readString16() == String16("a") && !read.readOptionalString16() &&
              read.readBinderRef().kind == BinderRef::kNull && items.hasError(),
          "parcel items");

  StringTextOutput text;
  text << "a" << String8("b") << 3u << endl;
  int ends[2];
  require(::pipe(ends) == 0, "pipe");
  const UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  FileTextOutput piped(writeEnd.get(), true);
  piped.writeText(text.text().data(), text.text().size());
  piped.flush();
  char received[8] = {};
  require(piped.error() == 0 && ::read(readEnd.get(), received, sizeof received) == 4 &&
              std::string(received) == "ab3\n",
          "text streams");
}

int run(const String16& name) {
  checkLocalParts();
  aout << "call timeout: " << static_cast<unsigned>(callTimeout().count()) << " ms" << endl;

  const sp<ServiceManager> manager = defaultServiceManager();
  require(manager != nullptr, "no manager");
  Vector<String16> names;
  require(manager->readServiceNames(&names) == kOk &&
              manager->listServiceNames().size() == names.size(),
          "the names");
  aout << "services: " << static_cast<unsigned>(names.size()) << endl;
  sp<IBinder> adder;
  require(manager->lookUpService(name, &adder) == kOk && adder != nullptr &&
              manager->findService(String16("example.none")) == nullptr,
          "the lookups");
  uint32_t handle = 0;
  require(!adder->localHandle(&handle), "a handle for an object of another process");
  Parcel data;
  data.writeInterfaceToken(String16("example.IAdder"));
  data.writeInt32(40);
  data.writeInt32(2);
  Parcel reply;
  require(adder->sendTransaction(1, data, reply, 0) == kOk, "the call");
  reply.print(aout);
  aout << endl;

  // Every name, then the adder's alone, through the manager; its alone on a connection of ours.
  const std::unique_ptr<RegistryWatch> everyName = manager->watchNames(std::nullopt);
  require(everyName != nullptr && currentNames(*everyName) == names.size(),
          "a watch of every name");
  std::unique_ptr<RegistryWatch> watch;
  require(manager->startWatch(name, &watch) == kOk && currentNames(*watch) == 1,
          "a watch of a name");
  UniqueFd socket = connectToManager();
  Credentials managerCredentials;
  require(readPeerCredentials(socket.get(), &managerCredentials).ok() &&
              managerCredentials.uid == ownCredentials().uid,
          "the manager's credentials");
  require(RegistryWatch::start(std::move(socket), name, callTimeout(), &watch) == kOk &&
              watch->socket() >= 0 && currentNames(*watch) == 1,
          "a watch on a connection of ours");
  RegistryWatch::Event event;
  require(watch->next(Deadline::after(std::chrono::milliseconds(1)), &event) == kTimedOut,
          "an event when nothing changed");

  aout << "every call answered" << endl;
  require(flushStandardOutput().ok(), "standard output");
  return 0;
}

}  // namespace
}  // namespace tulkan

int main(int argc, char* argv[]) {
  if (argc != 2) {
    tulkan::aerr << "usage: adder_client NAME" << tulkan::endl;
    return 1;
  }
  return tulkan::run(tulkan::String16(argv[1]));
}
