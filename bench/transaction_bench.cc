// The platform's transaction round trip beside a bare socketpair ping-pong of the same size, in one
// binary: what the parcel, frame and service-host code add to two processes passing bytes; and the
// same transaction passing one descriptor, which the echo passes back (the second argument).
//
//   build/bin/transaction_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/api/binder.h"
#include "testing/processes.h"

namespace tulkan::testing {
namespace {

bool transfer(int fd, char* bytes, size_t size, bool reading) {
  while (size > 0) {
    const ssize_t done = reading ? ::read(fd, bytes, size) : ::write(fd, bytes, size);
    if (done <= 0) return false;
    bytes += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

// A child process that sends back every message of `size` bytes it receives.
void barePingPong(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) < 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::vector<char> message(size);
    while (transfer(ends[1], message.data(), size, true) &&
           transfer(ends[1], message.data(), size, false)) {
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::vector<char> message(size, 'x');
  for (auto _ : state) {
    if (!transfer(ends[0], message.data(), size, false) ||
        !transfer(ends[0], message.data(), size, true)) {
      state.SkipWithError("ping-pong failed");
      break;
    }
  }
  ::close(ends[0]);
  ::waitpid(child, nullptr, 0);
}

// A transaction to a service hosted by tulkan-echo, which answers with the bytes and the
// descriptors it received: range(0) bytes and range(1) descriptors of /dev/null.
void transaction(benchmark::State& state) {
  static std::unique_ptr<TestManager> manager;
  if (manager == nullptr) {
    manager = std::make_unique<TestManager>();
    manager->startEcho({"svc"});
  }
  const sp<ServiceManager> services = defaultServiceManager();
  const sp<IBinder> service =
      services != nullptr ? services->findService(String16("svc")) : nullptr;
  if (service == nullptr) {
    state.SkipWithError("no service");
    return;
  }
  Parcel data;
  for (int64_t i = 0; i < state.range(0) / 4; ++i) data.writeInt32(static_cast<int32_t>(i));
  for (int64_t i = 0; i < state.range(1); ++i) {
    data.writeFileDescriptor(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  }
  for (auto _ : state) {
    Parcel reply;
    if (service->sendTransaction(1, data, reply, 0) != kOk ||
        reply.descriptorCount() != static_cast<size_t>(state.range(1))) {
      state.SkipWithError("transaction failed");
      break;
    }
  }
}

BENCHMARK(barePingPong)->Arg(64)->Arg(4096);
BENCHMARK(transaction)->Args({64, 0})->Args({4096, 0})->Args({64, 1});

}  // namespace
}  // namespace tulkan::testing

BENCHMARK_MAIN();
