// The daemon with many names: the cost of one lookup from 1,000 to 100,000 names (in process, on
// the registry alone, and through a real tulkand), and the daemon's memory per registered name.
//
//   build/bin/registry_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/service_table.h"
#include "platform/api/binder.h"
#include "testing/processes.h"

namespace tulkan::testing {
namespace {

// Short names, so that 100,000 of them fit on one command line of tulkan-echo. The number is
// appended to the prefix rather than the prefix inserted before the number ("s" + ...): gcc 12 at
// -O3 wrongly reports an overlapping copy (-Wrestrict) in the inlined insert.
std::string nameOf(int64_t i) {
  std::string name = "s";
  name += std::to_string(i);
  return name;
}

void registryFind(benchmark::State& state) {
  ServiceTable registry;
  const int64_t count = state.range(0);
  std::vector<String16> names;
  for (int64_t i = 0; i < count; ++i) {
    names.emplace_back(nameOf(i).c_str());
    registry.add(names.back(), Registration{1, static_cast<uint32_t>(i + 1)});
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(registry.find(names[next]));
    next = (next * 7919 + 1) % names.size();  // jump around, as lookups by name do
  }
}

// A daemon with `count` names, kept across the benchmarks of the same count.
struct Loaded {
  std::unique_ptr<TestManager> manager;
  double bytesPerName = 0;
  double nameBytes = 0;
};

Loaded& loadedWith(int64_t count) {
  static Loaded loaded;
  static int64_t current = -1;
  if (current == count) return loaded;
  loaded.manager.reset();
  loaded.manager = std::make_unique<TestManager>();
  const double before = 1024.0 * residentKiB(loaded.manager->daemonPid());
  std::vector<std::string> names;
  double nameBytes = 0;
  for (int64_t i = 0; i < count; ++i) {
    names.push_back(nameOf(i));
    nameBytes += 2.0 * static_cast<double>(names.back().size());
  }
  loaded.manager->startEcho(names);
  loaded.bytesPerName =
      (1024.0 * residentKiB(loaded.manager->daemonPid()) - before) / static_cast<double>(count);
  loaded.nameBytes = nameBytes / static_cast<double>(count);
  current = count;
  return loaded;
}

void daemonLookup(benchmark::State& state) {
  const int64_t count = state.range(0);
  const Loaded& loaded = loadedWith(count);
  const sp<ServiceManager> services = defaultServiceManager();
  if (services == nullptr) {
    state.SkipWithError("no service manager");
    return;
  }
  int64_t next = 0;
  for (auto _ : state) {
    if (services->findService(String16(nameOf(next).c_str())) == nullptr) {
      state.SkipWithError("lookup failed");
      break;
    }
    next = (next * 7919 + 1) % count;
  }
  state.counters["rss_per_name_B"] = loaded.bytesPerName;
  state.counters["name_utf16_B"] = loaded.nameBytes;
}

BENCHMARK(registryFind)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(daemonLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tulkan::testing

BENCHMARK_MAIN();
