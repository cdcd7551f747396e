#pragma once

// Support for tests that run the real programs: a temporary folder, a program run to its end with
// its output captured, and a service manager daemon of the test's own.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tulkan::testing {

/// The path of a built program: tulkan, tulkand or tulkan-echo.
std::string programPath(const std::string& name);

/// The usage text of tulkan, written out here so that tests compare the tool's own copy with it.
inline constexpr char kToolUsage[] =
    "Usage: tulkan [-h|-?]\n"
    "       tulkan list\n"
    "       tulkan check SERVICE\n"
    "       tulkan call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

/// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

/// A folder made for the test and removed with everything in it when the object ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out;
  std::string err;
};

/// Points TULKAN_SERVICE_MANAGER at a path for as long as the object lives, then puts back what
/// the variable held before.
class ScopedManagerPath {
 public:
  explicit ScopedManagerPath(const std::string& path);
  ~ScopedManagerPath();
  ScopedManagerPath(const ScopedManagerPath&) = delete;
  ScopedManagerPath& operator=(const ScopedManagerPath&) = delete;

 private:
  bool hadValue_ = false;
  std::string previous_;
};

/// The environment variable that names a command to run the tulkan program under, words separated
/// by spaces: when it is set, run() starts the command with tulkan's path and arguments after it,
/// for example TULKAN_TOOL_WRAPPER="valgrind -q --error-exitcode=99". Only the tool is wrapped,
/// never tulkand or tulkan-echo.
inline constexpr char kToolWrapperVariable[] = "TULKAN_TOOL_WRAPPER";

/// Runs a program to its end with the given arguments (argv[0] included), standard input on
/// /dev/null, and returns its status and output. uid, when not -1, is taken before the program
/// starts (for tests that run as root). outputFd, when not -1, becomes the program's standard
/// output instead of a pipe read into RunResult::out. A program at programPath("tulkan") runs
/// under the command in TULKAN_TOOL_WRAPPER when that is set.
RunResult run(const std::vector<std::string>& argv, uid_t uid = static_cast<uid_t>(-1),
              int outputFd = -1);

/// Starts a program that detaches once ready (--daemonize) and returns the PID it prints. Fails
/// the test and returns -1 when the program does not start.
pid_t startDetached(const std::vector<std::string>& argv);

/// Waits up to timeoutSeconds for a process (not necessarily a child) to end. Returns false when
/// it is still running then.
bool waitForExit(pid_t pid, int timeoutSeconds);

/// Sends signal to pid and waits for it to end; SIGKILL after 10 seconds.
void stopProcess(pid_t pid, int signal);

/// The resident memory of a process in KiB (VmRSS in /proc/PID/status); -1 when unreadable.
long residentKiB(pid_t pid);

/// The number of descriptors a process has open (the entries of /proc/PID/fd); 0 when they cannot
/// be read, for example when the process is gone.
size_t descriptorCount(pid_t pid);

/// The processor time a process has used so far, in user and system mode together, in seconds
/// (utime and stime in /proc/PID/stat); -1 when unreadable.
double cpuSeconds(pid_t pid);

/// A service manager daemon on a socket in a temporary folder, pointed at by the environment
/// variable TULKAN_SERVICE_MANAGER for as long as the object lives; the test's own process and the
/// programs it starts use it. Every process started through the object is stopped when it ends.
class TestManager {
 public:
  /// daemonArguments go on tulkand's command line after its socket, for example
  /// {"--max-connections-per-user", "8"}.
  explicit TestManager(std::vector<std::string> daemonArguments = {});
  ~TestManager();
  TestManager(const TestManager&) = delete;
  TestManager& operator=(const TestManager&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& folder() const { return dir_.path(); }
  pid_t daemonPid() const { return daemonPid_; }

  /// Starts tulkan-echo --daemonize with the given arguments; returns its PID (-1 on failure).
  pid_t startEcho(const std::vector<std::string>& arguments);
  /// Runs tulkan with the given arguments (without argv[0]).
  RunResult tulkan(const std::vector<std::string>& arguments);
  /// Ends a process started through this object, with the given signal, and waits for it.
  void stop(pid_t pid, int signal);
  /// Ends the daemon with the given signal and starts a new one on the same socket. Returns the
  /// new daemon's PID (-1 on failure).
  pid_t restartDaemon(int signal);

 private:
  // Starts tulkand --daemonize on the socket with daemonArguments_; returns its PID.
  pid_t startDaemon();

  TempDir dir_;
  std::string socketPath_;
  std::vector<std::string> daemonArguments_;
  pid_t daemonPid_ = -1;
  std::vector<pid_t> started_;
};

}  // namespace tulkan::testing
