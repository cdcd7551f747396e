// Puts a real tulkand under load: it holds many names (hosted by several tulkan-echo processes)
// while concurrent client processes look names up and list them, each for a fixed count. Reports
// lookups per second, errors and the daemon's resident memory before, at its highest during, and
// after the run.
//
//   build/bin/load_bench               32 clients x 5,000 lookups and 5 listings of 10,000 names
//   build/bin/load_bench --soak        4 clients x 250,000 lookups; RSS must stay within 1 MiB
//   build/bin/load_bench --names=N --clients=N --lookups=N --listings=N   to change the counts
//
// Exits with status 1 when a client saw an error, or the soak's RSS grew by more than 1 MiB.

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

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

constexpr int kNamesPerHost = 2000;  // keeps each tulkan-echo command line well below ARG_MAX
constexpr long kSoakToleranceKiB = 1024;

struct Settings {
  bool soak = false;
  int names = 10000;
  int clients = 32;
  long lookups = 5000;  // per client
  int listings = 5;     // per client
};

// What one client did, sent to the parent through a pipe in one write.
struct ClientReport {
  long lookups = 0;
  long listings = 0;
  long errors = 0;
};

bool parseSettings(int argc, char* argv[], Settings* settings) {
  bool counted = false;
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    const auto value = [&](const char* option, auto* out) {
      const size_t length = std::strlen(option);
      if (std::strncmp(word, option, length) != 0) return false;
      *out = std::atol(word + length);
      counted = true;
      return true;
    };
    if (std::strcmp(word, "--soak") == 0) {
      settings->soak = true;
    } else if (!value("--names=", &settings->names) && !value("--clients=", &settings->clients) &&
               !value("--lookups=", &settings->lookups) &&
               !value("--listings=", &settings->listings)) {
      std::fprintf(stderr, "load_bench: unknown argument %s\n", word);
      return false;
    }
  }
  if (settings->soak && !counted) {
    settings->clients = 4;
    settings->lookups = 250000;
    settings->listings = 0;
  }
  return settings->names > 0 && settings->clients > 0 && settings->lookups >= 0 &&
         settings->listings >= 0;
}

std::string serviceName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "load.service.%05d", i);
  return name;
}

// One client process: waits for the start, then does its lookups with its listings spread among
// them, checking every answer.
ClientReport runClient(const Settings& settings, int index, int startFd) {
  char start;
  while (::read(startFd, &start, 1) > 0) {
  }
  ClientReport report;
  const sp<ServiceManager> manager = defaultServiceManager();
  if (manager == nullptr) {
    report.errors = 1;
    return report;
  }
  const long listEvery = settings.listings > 0 ? settings.lookups / settings.listings + 1 : 0;
  // A stride prime to the count walks every name, from a different place for each client.
  long at = index * 7919L;
  for (long i = 0; i < settings.lookups; ++i) {
    at = (at + 104729) % settings.names;
    const std::string name = serviceName(static_cast<int>(at));
    if (manager->findService(String16(name.c_str())) == nullptr) ++report.errors;
    ++report.lookups;
    if (listEvery > 0 && i % listEvery == 0 && report.listings < settings.listings) {
      const Vector<String16> names = manager->listServiceNames();
      if (names.size() != static_cast<size_t>(settings.names) ||
          names[names.size() - 1] != String16(serviceName(settings.names - 1).c_str())) {
        ++report.errors;
      }
      ++report.listings;
    }
  }
  return report;
}

int runBench(const Settings& settings) {
  TestManager manager;
  if (manager.daemonPid() <= 0) return 1;
  for (int first = 0; first < settings.names; first += kNamesPerHost) {
    std::vector<std::string> names;
    for (int i = first; i < std::min(settings.names, first + kNamesPerHost); ++i) {
      names.push_back(serviceName(i));
    }
    if (manager.startEcho(names) <= 0) return 1;
  }
  const pid_t daemon = manager.daemonPid();
  const size_t idleDescriptors = descriptorCount(daemon);
  const long before = residentKiB(daemon);

  int start[2];
  int results[2];
  if (::pipe(start) < 0 || ::pipe(results) < 0) return 1;
  std::vector<pid_t> clients;
  for (int i = 0; i < settings.clients; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      const ClientReport report = runClient(settings, i, start[0]);
      const bool sent = ::write(results[1], &report, sizeof report) == sizeof report;
      ::_exit(sent ? 0 : 1);
    }
    if (child < 0) return 1;
    clients.push_back(child);
  }
  ::close(results[1]);
  const auto started = std::chrono::steady_clock::now();
  ::close(start[1]);  // every client starts now

  // Collects the reports, and samples the daemon's memory while the clients run.
  ClientReport total;
  long highest = before;
  int reported = 0;
  pollfd watched{results[0], POLLIN, 0};
  while (reported < settings.clients) {
    highest = std::max(highest, residentKiB(daemon));
    if (::poll(&watched, 1, 200) <= 0) continue;
    ClientReport report;
    if (::read(results[0], &report, sizeof report) != sizeof report) break;
    total.lookups += report.lookups;
    total.listings += report.listings;
    total.errors += report.errors;
    ++reported;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  for (pid_t client : clients) {
    int status = 0;
    if (::waitpid(client, &status, 0) != client || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++total.errors;
    }
  }
  total.errors += settings.clients - reported;

  // The clients' connections are closed once the daemon holds no more descriptors than before.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (descriptorCount(daemon) > idleDescriptors && std::chrono::steady_clock::now() < deadline) {
    ::poll(nullptr, 0, 10);
  }
  const long after = residentKiB(daemon);

  std::printf("mode            %s\n", settings.soak ? "soak" : "load");
  std::printf("names           %d in %d hosts\n", settings.names,
              (settings.names + kNamesPerHost - 1) / kNamesPerHost);
  std::printf("clients         %d\n", settings.clients);
  std::printf("lookups         %ld (%.0f per second)\n", total.lookups, total.lookups / seconds);
  std::printf("listings        %ld (%.1f per second)\n", total.listings, total.listings / seconds);
  std::printf("elapsed         %.2f s\n", seconds);
  std::printf("errors          %ld\n", total.errors);
  std::printf("daemon RSS      before %ld KiB, highest %ld KiB, after %ld KiB\n", before, highest,
              after);
  bool passed = total.errors == 0;
  if (settings.soak && after - before > kSoakToleranceKiB) {
    std::printf("RSS grew by %ld KiB, more than %ld KiB\n", after - before, kSoakToleranceKiB);
    passed = false;
  }
  return passed ? 0 : 1;
}

}  // namespace
}  // namespace tulkan::testing

int main(int argc, char* argv[]) {
  tulkan::testing::Settings settings;
  if (!tulkan::testing::parseSettings(argc, argv, &settings)) {
    std::fprintf(stderr,
                 "usage: load_bench [--soak] [--names=N] [--clients=N] [--lookups=N] "
                 "[--listings=N]\n");
    return 2;
  }
  return tulkan::testing::runBench(settings);
}
