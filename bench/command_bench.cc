// Times the tulkan commands as whole processes against a real tulkand and one tulkan-echo hosting
// N services, the way scripts run them: start, one command, exit.
//
//   build/bin/command_bench --benchmark_repetitions=15 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/processes.h"

namespace tulkan::testing {
namespace {

// One daemon and one host with N services, kept for every benchmark of that N.
TestManager& managerWith(int services) {
  static std::unique_ptr<TestManager> manager;
  static int hosted = -1;
  if (hosted != services) {
    manager.reset();
    manager = std::make_unique<TestManager>();
    std::vector<std::string> names;
    for (int i = 0; i < services; ++i) names.push_back("svc" + std::to_string(i));
    manager->startEcho(names);
    hosted = services;
  }
  return *manager;
}

// Runs tulkan with its output on /dev/null and returns its exit status.
int runQuietly(const std::vector<std::string>& arguments) {
  std::vector<std::string> words = {programPath("tulkan")};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child;
  int status = -1;
  if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    waitpid(child, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  return status;
}

void timeCommand(benchmark::State& state, const std::vector<std::string>& arguments) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int status = runQuietly(arguments);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (status != 0) state.SkipWithError("tulkan failed");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["services"] = static_cast<double>(state.range(0));
}

void listCommand(benchmark::State& state) {
  managerWith(static_cast<int>(state.range(0)));
  timeCommand(state, {"list"});
}

void checkCommand(benchmark::State& state) {
  managerWith(static_cast<int>(state.range(0)));
  timeCommand(state, {"check", "svc" + std::to_string(state.range(0) - 1)});
}

void callCommand(benchmark::State& state) {
  managerWith(static_cast<int>(state.range(0)));
  timeCommand(
      state, {"call", "svc" + std::to_string(state.range(0) - 1), "1", "i32", "5", "s16", "hello"});
}

BENCHMARK(listCommand)->Arg(1)->Arg(100)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(checkCommand)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(callCommand)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tulkan::testing

BENCHMARK_MAIN();
