// Answering later, measured against a real tulkand and tulkan-echo --delay: while one client's
// request is held for 2 s, the round trips of other clients (p50, p99); then one-way messages per
// second into one host, counted up to the two-way call that follows them (answered after them).
//
//   build/bin/held_bench [--messages=N]   200,000 one-way messages unless told otherwise
//
// Exits with status 1 when a call fails or the held request is answered before the others end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/api/binder.h"
#include "testing/processes.h"

namespace tulkan::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOtherClients = 4;
constexpr auto kHeldFor = std::chrono::milliseconds(2000);
// Round trips measured while the request is held, well within its 2 s.
constexpr auto kMeasureFor = std::chrono::milliseconds(1500);

double percentile(std::vector<double> values, double part) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(part * static_cast<double>(values.size() - 1))];
}

int runBench(int argc, char* argv[]) {
  long messages = 200000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--messages=", 11) == 0 && std::atol(argv[i] + 11) > 0) {
      messages = std::atol(argv[i] + 11);
    } else {
      std::fprintf(stderr, "held_bench: unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  TestManager manager;
  if (manager.startEcho({"--delay", "7=" + std::to_string(kHeldFor.count()), "echo"}) < 0) return 1;

  BackgroundProgram held({programPath("tulkan"), "call", "echo", "7", "i32", "1"});
  std::vector<sp<IBinder>> others;
  for (int i = 0; i < kOtherClients; ++i) {
    // Each manager connection is a client of its own at the host.
    const sp<ServiceManager> services = defaultServiceManager();
    others.push_back(services == nullptr ? nullptr : services->findService(String16("echo")));
    if (others.back() == nullptr) return 1;
  }
  Parcel data;
  data.writeInt32(7);
  std::vector<double> roundTripsUs;
  const Clock::time_point start = Clock::now();
  while (Clock::now() - start < kMeasureFor) {
    for (const sp<IBinder>& other : others) {
      Parcel reply;
      const Clock::time_point sent = Clock::now();
      if (other->sendTransaction(1, data, reply, 0) != kOk) return 1;
      roundTripsUs.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
  }
  const RunResult heldResult = held.finish(10);
  const double heldMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf(
      "held 2 s: %zu round trips of %d other clients meanwhile, p50 %.1f us, p99 %.1f us; "
      "held answered (status %d) after %.0f ms\n",
      roundTripsUs.size(), kOtherClients, percentile(roundTripsUs, 0.5),
      percentile(roundTripsUs, 0.99), heldResult.status, heldMs);
  if (heldResult.status != 0 || heldMs < static_cast<double>(kMeasureFor.count())) return 1;

  const sp<IBinder>& sender = others.front();
  const Clock::time_point sending = Clock::now();
  for (long i = 0; i < messages; ++i) {
    Parcel reply;
    if (sender->sendTransaction(1, data, reply, kOneWay) != kOk) return 1;
  }
  Parcel reply;
  if (sender->sendTransaction(1, data, reply, 0) != kOk) return 1;
  const double seconds = std::chrono::duration<double>(Clock::now() - sending).count();
  std::printf("one-way: %ld messages in %.3f s, %.0f per second\n", messages, seconds,
              static_cast<double>(messages) / seconds);
  return 0;
}

}  // namespace
}  // namespace tulkan::testing

int main(int argc, char* argv[]) { return tulkan::testing::runBench(argc, argv); }
