// The daemon with many names: the cost of one lookup from 1,000 to 100,000 names (in process, on
// the registry alone, and through a real tulkand), and the daemon's memory per registered name.
// The cost of the policy: one decision with 0 to 10,000 rules in process, and lookups per second
// by an unprivileged user through a real tulkand with 0 and 1,000 rules.
//
//   build/bin/registry_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/policy.h"
#include "daemon/service_table.h"
#include "platform/api/binder.h"
#include "platform/internal/channel.h"
#include "platform/internal/protocol.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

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

// `count` find rules as an administrator might write them for the names s0, s1, ...: two in five
// for one name each, the others for prefixes of the names ("s12*"), so that a lookup meets
// several of them along its name; every one admits the user 65534.
std::vector<std::string> findRules(int64_t count) {
  std::vector<std::string> rules;
  for (int64_t i = 0; i < count; ++i) {
    rules.push_back("find " + nameOf(i / 5 * 2 + i % 5) + (i % 5 < 2 ? "" : "*") + " user=65534");
  }
  return rules;
}

void policyDecision(benchmark::State& state) {
  std::vector<PolicyRule> rules;
  int line = 0;
  for (const std::string& text : findRules(state.range(0))) {
    const std::string pattern = text.substr(5, text.find(' ', 5) - 5);
    const bool prefix = pattern.back() == '*';
    const std::string name = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
    rules.push_back(PolicyRule{PolicyRule::kFind, String16(name.c_str()), prefix, PolicyRule::kUser,
                               65534, "bench", ++line, pattern});
  }
  Policy policy(0);
  policy.setRules(rules);
  std::vector<String16> names;
  for (int64_t i = 0; i < 1000; ++i) names.emplace_back(nameOf(i * 13).c_str());
  const Identity caller{65533, {}};
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(policy.mayFind(caller, names[next]));
    next = (next + 1) % names.size();
  }
}

// A daemon with 1,000 names and a policy of `rules` find rules, kept across the repetitions.
TestManager& managerWithRules(int64_t rules) {
  static std::unique_ptr<TestManager> manager;
  static TempDir folder;
  static int64_t current = -1;
  if (current == rules) return *manager;
  manager.reset();
  const std::string policy = folder.path() + "/" + std::to_string(rules);
  ::mkdir(policy.c_str(), 0755);
  std::ofstream file(policy + "/bench.conf");
  for (const std::string& rule : findRules(rules)) file << rule << "\n";
  file.close();
  manager = std::make_unique<TestManager>(std::vector<std::string>{"--policy-dir", policy});
  std::vector<std::string> names;
  for (int64_t i = 0; i < 1000; ++i) names.push_back(nameOf(i));
  manager->startEcho(names);
  current = rules;
  return *manager;
}

// Lookups by the unprivileged user 65534, whom the policy judges (root it never does), in batches
// of kBatch timed in that user's process.
void daemonLookupUnderPolicy(benchmark::State& state) {
  constexpr int kBatch = 20000;
  TestManager& manager = managerWithRules(state.range(0));
  for (auto _ : state) {
    UserProcess user(65534, [&](UserProcess::Link& link) {
      Channel channel(connectedTo(manager.socketPath()));
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kBatch; ++i) {
        Parcel data;
        data.writeString16(String16(nameOf(i * 13 % 1000).c_str()));
        Parcel reply;
        if (channel.transact(kManagerHandle, kFindService, data, reply, 0) != kOk) {
          return std::string("lookup failed");
        }
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      link.report(std::to_string(took.count()));
      return std::string();
    });
    const std::string took = user.nextReport();
    if (user.finish() != "") {
      state.SkipWithError("lookup failed");
      break;
    }
    state.SetIterationTime(std::stod(took));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(registryFind)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(policyDecision)->Arg(0)->Arg(1000)->Arg(10000);
BENCHMARK(daemonLookupUnderPolicy)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(daemonLookup)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tulkan::testing

BENCHMARK_MAIN();
