#include "testing/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

namespace tulkan::testing {
namespace {

constexpr char kManagerVariable[] = "TULKAN_SERVICE_MANAGER";
// How long a UserProcess waits for the test's go-ahead before it gives up.
constexpr int kGoTimeoutMs = 60000;

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, as poll() takes them: 0 once passed.
int msUntil(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Closes every descriptor of this process from 3 on but keep. Returns false when that fails.
bool closeAllBut(int keep) {
  if (keep > 3 && ::close_range(3, static_cast<unsigned>(keep) - 1, 0) < 0) return false;
  return ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0;
}

// Waits until the deadline for a child to end and reaps it. Returns false when it still runs.
bool reapBefore(pid_t pid, Clock::time_point deadline, int* waitStatus) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd watched{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&watched, 1, msUntil(deadline));
    } while (ready < 0 && errno == EINTR);
    ::close(pidfd);
    if (ready <= 0) return false;
  }
  while (::waitpid(pid, waitStatus, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Reads two pipes to their ends without either filling up, until the deadline when there is one.
// Returns false when the deadline passed first.
bool readBoth(int outFd, int errFd, std::string* out, std::string* err,
              std::optional<Clock::time_point> deadline = std::nullopt) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = 2;
  while (open > 0) {
    const int ready = ::poll(fds, 2, deadline ? msUntil(*deadline) : -1);
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// Ends a child of the test with SIGKILL and reaps it.
void killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

// The tool's command line with the words of TULKAN_TOOL_WRAPPER before it, when that is set.
std::vector<std::string> wrapped(const std::vector<std::string>& argv) {
  const char* wrapper = ::getenv(kToolWrapperVariable);
  if (wrapper == nullptr || argv.empty() || argv[0] != programPath("tulkan")) return argv;
  std::vector<std::string> words;
  std::istringstream split(wrapper);
  for (std::string word; split >> word;) words.push_back(word);
  words.insert(words.end(), argv.begin(), argv.end());
  return words;
}

// The wrapper is looked up in PATH; every program of ours is given by its full path.
[[noreturn]] void execute(const std::vector<std::string>& argv) {
  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  ::execvp(words[0], words.data());
  ::_exit(127);
}

// In a child just forked: takes /dev/null as standard input and the given descriptors as standard
// output and error. What fails here shows in what the child then does or prints.
void takeStandardStreams(int outFd, int errFd) {
  const int devNull = ::open("/dev/null", O_RDONLY);
  ::dup2(devNull, STDIN_FILENO);
  ::dup2(outFd, STDOUT_FILENO);
  ::dup2(errFd, STDERR_FILENO);
}

// In a child just forked: takes the standard streams, takes uid when it is not -1, and runs the
// program.
[[noreturn]] void becomeProgram(const std::vector<std::string>& argv, uid_t uid, int outFd,
                                int errFd) {
  takeStandardStreams(outFd, errFd);
  // The supplementary groups go too, so that nothing of root's stays with the other user.
  if (uid != static_cast<uid_t>(-1) &&
      (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0)) {
    ::_exit(126);
  }
  execute(argv);
}

}  // namespace

std::string programPath(const std::string& name) {
  return std::string(TULKAN_BIN_DIR) + "/" + name;
}

std::string echoQueryLine(const std::string& name) { return name + " 1598968902 0 -\n"; }

bool takeLine(std::string& received, std::string* line) {
  const std::string::size_type end = received.find('\n');
  if (end == std::string::npos) return false;
  *line = received.substr(0, end);
  received.erase(0, end + 1);
  return true;
}

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path() / "tulkan-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed: " << errno;
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedVariable::ScopedVariable(const char* name, const std::string& value) : name_(name) {
  if (const char* held = ::getenv(name)) {
    hadValue_ = true;
    previous_ = held;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedVariable::~ScopedVariable() {
  if (hadValue_) {
    ::setenv(name_, previous_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

ScopedManagerPath::ScopedManagerPath(const std::string& path)
    : ScopedVariable(kManagerVariable, path) {}

bool operator==(const RunResult& result, const ExpectedRun& expected) {
  return (!expected.out || result.out == *expected.out) &&
         (!expected.err || result.err == *expected.err) &&
         (!expected.status || result.status == *expected.status);
}

void PrintTo(const RunResult& result, std::ostream* out) {
  *out << "out " << ::testing::PrintToString(result.out) << ", err "
       << ::testing::PrintToString(result.err) << ", status " << result.status;
}

void PrintTo(const ExpectedRun& expected, std::ostream* out) {
  const char* separator = "";
  if (expected.out) {
    *out << "out " << ::testing::PrintToString(*expected.out);
    separator = ", ";
  }
  if (expected.err) {
    *out << separator << "err " << ::testing::PrintToString(*expected.err);
    separator = ", ";
  }
  if (expected.status) *out << separator << "status " << *expected.status;
}

RunResult run(const std::vector<std::string>& programArgv, uid_t uid, int outputFd) {
  const std::vector<std::string> argv = wrapped(programArgv);
  RunResult result;
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) < 0 || ::pipe2(err, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) becomeProgram(argv, uid, outputFd >= 0 ? outputFd : out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);
  readBoth(out[0], err[0], &result.out, &result.err);
  ::close(out[0]);
  ::close(err[0]);
  int waitStatus = 0;
  while (::waitpid(child, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  result.status = statusOf(waitStatus);
  return result;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& programArgv, uid_t uid) {
  const std::vector<std::string> argv = wrapped(programArgv);
  start([&](int outFd, int errFd) { becomeProgram(argv, uid, outFd, errFd); });
}

BackgroundProgram::BackgroundProgram(const std::function<void()>& body) {
  start([&](int outFd, int errFd) {
    takeStandardStreams(outFd, errFd);
    body();
    ::_exit(0);
  });
}

void BackgroundProgram::start(const std::function<void(int outFd, int errFd)>& become) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe failed: " << errno;
    return;
  }
  if (::pipe2(err, O_CLOEXEC) < 0) {
    ADD_FAILURE() << "pipe failed: " << errno;
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    become(out[1], err[1]);
    ::_exit(127);  // become ends the child; should it return, the test's code still never runs
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  if (pid_ < 0) ADD_FAILURE() << "fork failed: " << errno;
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0) killAndReap(pid_);
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

std::string BackgroundProgram::nextLine(int timeoutSeconds) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  for (std::string line;;) {
    if (takeLine(received_, &line)) return line;
    pollfd watched{out_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "(no line within " + std::to_string(timeoutSeconds) + " seconds)";
    char buffer[4096];
    const ssize_t got = ::read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return "(the output ended)";
    received_.append(buffer, static_cast<size_t>(got));
  }
}

RunResult BackgroundProgram::finish(int timeoutSeconds) {
  RunResult result;
  if (pid_ <= 0) return result;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  result.out = std::move(received_);
  received_.clear();
  int waitStatus = 0;
  if (readBoth(out_, err_, &result.out, &result.err, deadline) &&
      reapBefore(pid_, deadline, &waitStatus)) {
    result.status = statusOf(waitStatus);
  } else {
    killAndReap(pid_);
  }
  pid_ = -1;
  return result;
}

pid_t startDetached(const std::vector<std::string>& argv) {
  // The program's parent prints the PID and ends once the program is ready; run() waits for that.
  // The detached process keeps no descriptor of ours, so the output ends with the parent.
  const RunResult started = run(argv);
  if (started.status != 0) {
    ADD_FAILURE() << argv[0] << " did not start: status " << started.status << ": " << started.err;
    return -1;
  }
  return static_cast<pid_t>(std::atoi(started.out.c_str()));
}

bool waitForExit(pid_t pid, int timeoutSeconds) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH;
  pollfd watched{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&watched, 1, timeoutSeconds * 1000);
  } while (ready < 0 && errno == EINTR);
  ::close(pidfd);
  // Reap it when it is our own child; otherwise its parent (or init) does.
  ::waitpid(pid, nullptr, WNOHANG);
  return ready > 0;
}

void stopProcess(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  if (!waitForExit(pid, 10)) {
    ::kill(pid, SIGKILL);
    waitForExit(pid, 10);
  }
}

long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

size_t descriptorCount(pid_t pid) {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return 0;
  size_t count = 0;
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return 0;
    ++count;
  }
  return count;
}

double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name, in parentheses, may hold spaces: the fields are counted after its end.
  const std::string::size_type end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  // After the name come the state (field 3) and ten more fields before utime (14) and stime (15).
  for (int skipped = 0; skipped < 11 && fields >> field; ++skipped) {
  }
  unsigned long long userTicks = 0;
  unsigned long long systemTicks = 0;
  if (!(fields >> userTicks >> systemTicks)) return -1;
  const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (ticksPerSecond <= 0) return -1;
  return static_cast<double>(userTicks + systemTicks) / static_cast<double>(ticksPerSecond);
}

void UserProcess::Link::report(const std::string& line) {
  std::string text = line;
  std::replace(text.begin(), text.end(), '\n', ' ');
  text += '\n';
  // A test that stopped listening learns nothing more from the child, which goes on to its end.
  for (size_t sent = 0; sent < text.size();) {
    const ssize_t wrote = ::send(socket_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    sent += static_cast<size_t>(wrote);
  }
}

bool UserProcess::Link::awaitGo() {
  pollfd watched{socket_, POLLIN, 0};
  char byte;
  return ::poll(&watched, 1, kGoTimeoutMs) == 1 && ::recv(socket_, &byte, 1, 0) == 1;
}

UserProcess::UserProcess(uid_t uid, const std::function<std::string(Link& link)>& body) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
    ADD_FAILURE() << "socketpair failed: " << errno;
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    Link link(ends[1]);
    // A socket of the test's left open here would outlive the test's own close.
    if (!closeAllBut(ends[1])) {
      link.report("(cannot close the test's descriptors)");
      ::_exit(126);
    }
    // The supplementary groups go first, while the child may still drop them.
    if (::setgroups(0, nullptr) < 0 || ::setgid(uid) < 0 || ::setuid(uid) < 0) {
      link.report("(cannot act as uid " + std::to_string(uid) + ")");
      ::_exit(126);
    }
    link.report(body(link));
    ::_exit(0);
  }
  ::close(ends[1]);
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed: " << errno;
    ::close(ends[0]);
    return;
  }
  socket_ = ends[0];
}

UserProcess::~UserProcess() {
  kill();
  if (socket_ >= 0) ::close(socket_);
}

int UserProcess::readLine(std::chrono::steady_clock::time_point deadline, std::string* line) {
  for (;;) {
    if (takeLine(received_, line)) return 1;
    if (socket_ < 0) return 0;
    pollfd watched{socket_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, msUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    char buffer[4096];
    const ssize_t got = ::recv(socket_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return 0;
    received_.append(buffer, static_cast<size_t>(got));
  }
}

std::string UserProcess::nextReport(int timeoutSeconds) {
  std::string line;
  switch (readLine(Clock::now() + std::chrono::seconds(timeoutSeconds), &line)) {
    case 1:
      return line;
    case 0:
      return "(the child ended without a report)";
  }
  return "(no report within " + std::to_string(timeoutSeconds) + " seconds)";
}

void UserProcess::go() {
  // A child that is gone shows in its next report or its result.
  if (socket_ >= 0) ::send(socket_, "g", 1, MSG_NOSIGNAL);
}

std::string UserProcess::finish(int timeoutSeconds) {
  if (pid_ <= 0) return "(no child)";
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  // The child's lines up to the end of the stream: the last one is body's result.
  std::string result = "(the child ended without a result)";
  std::string line;
  int got;
  while ((got = readLine(deadline, &line)) == 1) result = line;
  int waitStatus = 0;
  if (got < 0 || !reapBefore(pid_, deadline, &waitStatus)) {
    kill();
    return "(the child still ran after " + std::to_string(timeoutSeconds) + " seconds)";
  }
  pid_ = -1;
  if (WIFEXITED(waitStatus) && (WEXITSTATUS(waitStatus) == 0 || WEXITSTATUS(waitStatus) == 126)) {
    return result;
  }
  return "(the child ended with status " + std::to_string(statusOf(waitStatus)) + " after " +
         result + ")";
}

void UserProcess::kill() {
  if (pid_ <= 0) return;
  killAndReap(pid_);
  pid_ = -1;
}

std::string runAsUser(uid_t uid, const std::function<std::string()>& body) {
  UserProcess child(uid, [&](UserProcess::Link&) { return body(); });
  return child.finish();
}

TestManager::TestManager(std::vector<std::string> daemonArguments,
                         std::vector<std::string> daemonLauncher)
    : socketPath_(dir_.path() + "/service-manager.sock"),
      daemonArguments_(std::move(daemonArguments)),
      daemonLauncher_(std::move(daemonLauncher)) {
  if (::chmod(dir_.path().c_str(), 0755) < 0) ADD_FAILURE() << "chmod failed: " << errno;
  ::setenv(kManagerVariable, socketPath_.c_str(), 1);
  daemonPid_ = startDaemon();
}

pid_t TestManager::startDaemon() {
  std::vector<std::string> argv = daemonLauncher_;
  argv.insert(argv.end(), {programPath("tulkand"), "--socket", socketPath_, "--daemonize"});
  argv.insert(argv.end(), daemonArguments_.begin(), daemonArguments_.end());
  return startDetached(argv);
}

TestManager::~TestManager() {
  for (pid_t pid : started_) stopProcess(pid, SIGTERM);
  stopProcess(daemonPid_, SIGTERM);
  ::unsetenv(kManagerVariable);
}

pid_t TestManager::startEcho(const std::vector<std::string>& arguments) {
  return startService("tulkan-echo", arguments);
}

RunResult TestManager::tulkan(const std::vector<std::string>& arguments, uid_t uid, int outputFd) {
  std::vector<std::string> argv = {programPath("tulkan")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run(argv, uid, outputFd);
}

uid_t unprivilegedUid() { return ::geteuid() == 0 ? 65534 : static_cast<uid_t>(-1); }

void TestManager::stop(pid_t pid, int signal) {
  stopProcess(pid, signal);
  started_.erase(std::remove(started_.begin(), started_.end(), pid), started_.end());
}

pid_t TestManager::restartDaemon(int signal) {
  stopProcess(daemonPid_, signal);
  daemonPid_ = startDaemon();
  return daemonPid_;
}

void TestManager::stopDaemon(int signal) {
  stopProcess(daemonPid_, signal);
  daemonPid_ = -1;
}

pid_t TestManager::startNewDaemon() {
  daemonPid_ = startDaemon();
  return daemonPid_;
}

pid_t TestManager::startService(const std::string& program,
                                const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {programPath(program), "--daemonize"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const pid_t pid = startDetached(argv);
  if (pid > 0) started_.push_back(pid);
  return pid;
}

}  // namespace tulkan::testing
