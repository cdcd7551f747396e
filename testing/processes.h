#pragma once

// Support for tests that run the real programs: a temporary folder, a program run to its end with
// its output captured, and a service manager daemon of the test's own.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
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

/// The line tulkan-echo logs for an interface query (code 0x5F4E5446, no data) to the named
/// service.
std::string echoQueryLine(const std::string& name);

/// Takes the first whole line (without its newline) out of received, bytes read from a program so
/// far. Returns false, leaving received alone, when no whole line has come yet.
bool takeLine(std::string& received, std::string* line);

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

/// How a program run to its end went.
struct RunResult {
  int status = -1;  // the exit status, or 128 + the signal that ended the program
  std::string out;
  std::string err;
};

/// What a test expects of a RunResult, compared in one assertion: the fields given must match,
/// those left out are not compared. All three, in the order a reader meets them:
///   EXPECT_EQ(manager.tulkan({"list"}), (ExpectedRun{"Found 0 services:\n", "", 0}));
/// some of them, by name:
///   EXPECT_EQ(result, (ExpectedRun{.err = "tulkan-echo: ...\n", .status = 1}));
struct ExpectedRun {
  std::optional<std::string> out = std::nullopt;
  std::optional<std::string> err = std::nullopt;
  std::optional<int> status = std::nullopt;
};

/// True when result has every field that expected gives.
bool operator==(const RunResult& result, const ExpectedRun& expected);

/// Print the fields, the texts quoted with their control characters escaped, for the messages
/// of failed assertions.
void PrintTo(const RunResult& result, std::ostream* out);
void PrintTo(const ExpectedRun& expected, std::ostream* out);

/// Gives an environment variable a value for as long as the object lives (the test's own process
/// and the programs it starts see it), then puts back what the variable held before.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  bool hadValue_ = false;
  std::string previous_;
};

/// Points TULKAN_SERVICE_MANAGER at a path for as long as the object lives.
class ScopedManagerPath : public ScopedVariable {
 public:
  explicit ScopedManagerPath(const std::string& path);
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

/// A program started without waiting for its end: its standard output is taken a line at a time as
/// it comes, for tests that watch what a long-running command prints. Started as run() starts a
/// program (standard input on /dev/null, uid taken when not -1, the tool under
/// TULKAN_TOOL_WRAPPER). The object kills the program with SIGKILL and reaps it when it ends,
/// should it still run.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::vector<std::string>& argv,
                             uid_t uid = static_cast<uid_t>(-1));
  /// Forks the test and runs body in the child, which then ends with _exit(0); its standard
  /// streams are set up as a program's. For hosts and clients written in the test that tell it
  /// what they do through their output.
  explicit BackgroundProgram(const std::function<void()>& body);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  /// -1 when the program could not be started.
  pid_t pid() const { return pid_; }
  /// The next line of standard output without its newline, waiting up to timeoutSeconds; a text in
  /// parentheses saying why when none came.
  std::string nextLine(int timeoutSeconds = 10);
  /// Waits up to timeoutSeconds for the program to end. Returns its status (-1 when it still ran
  /// and was killed), the standard output that nextLine() has not taken, and its standard error.
  RunResult finish(int timeoutSeconds = 10);

 private:
  // Forks with pipes for standard output and error; the child calls become with their write ends
  // and must not return.
  void start(const std::function<void(int outFd, int errFd)>& become);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string received_;  // standard output read and not yet taken
  std::string errors_;
};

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

/// A process forked from the test that acts as another user, for tests that run as root and show
/// what an unprivileged client can do. The child takes uid as its user and its group, without
/// supplementary groups, then runs body; it keeps none of the test's descriptors but the standard
/// streams (a socket of the test's must not stay open in it) and ends with _exit, never returning
/// into the test. The object kills and reaps the child when it ends, whatever state it is in.
///
/// The child and the test talk over a socket pair: body sends lines through its Link and waits
/// there for the test's go(); what body returns, "" for success or what went wrong, is its last
/// line.
class UserProcess {
 public:
  /// The child's end of the conversation.
  class Link {
   public:
    explicit Link(int socket) : socket_(socket) {}
    /// Sends a line to the test; a newline in it becomes a space.
    void report(const std::string& line);
    /// Waits up to 60 seconds for the test's go(). Returns false when none came.
    bool awaitGo();

   private:
    int socket_;
  };

  UserProcess(uid_t uid, const std::function<std::string(Link& link)>& body);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  /// The next line the child sent, waiting up to timeoutSeconds; a text in parentheses saying why
  /// when none came.
  std::string nextReport(int timeoutSeconds = 60);
  /// Lets the child go on past its next awaitGo().
  void go();
  /// Waits up to timeoutSeconds for the child to end and returns body's result: its last line when
  /// it exited normally, else a text in parentheses saying how it ended.
  std::string finish(int timeoutSeconds = 60);

 private:
  // Takes the next line the child sent, waiting until deadline. Returns 1 for a line, 0 at the end
  // of the stream, -1 when none came in time.
  int readLine(std::chrono::steady_clock::time_point deadline, std::string* line);
  // Ends the child, when there still is one, with SIGKILL and reaps it.
  void kill();

  pid_t pid_ = -1;
  int socket_ = -1;
  std::string received_;  // bytes read from the child that do not yet make a whole line
};

/// Runs body as uid in a UserProcess and returns its result ("" for success).
std::string runAsUser(uid_t uid, const std::function<std::string()>& body);

/// The user tests act as when they show what an unprivileged caller sees: 65534 when the test runs
/// as root, else -1 (the test's own user, itself unprivileged).
uid_t unprivilegedUid();

/// A service manager daemon on a socket in a temporary folder, pointed at by the environment
/// variable TULKAN_SERVICE_MANAGER for as long as the object lives; the test's own process and the
/// programs it starts use it. The folder has mode 0755, so that programs run as other users reach
/// the socket. Every process started through the object is stopped when it ends.
class TestManager {
 public:
  /// daemonArguments go on tulkand's command line after its socket, for example
  /// {"--max-connections-per-user", "8"}. daemonLauncher, when given, is a command that tulkand's
  /// path and arguments go after, for a daemon started in a world of the test's own.
  explicit TestManager(std::vector<std::string> daemonArguments = {},
                       std::vector<std::string> daemonLauncher = {});
  ~TestManager();
  TestManager(const TestManager&) = delete;
  TestManager& operator=(const TestManager&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  const std::string& folder() const { return dir_.path(); }
  pid_t daemonPid() const { return daemonPid_; }

  /// Starts tulkan-echo --daemonize with the given arguments; returns its PID (-1 on failure).
  pid_t startEcho(const std::vector<std::string>& arguments);
  /// Runs tulkan with the given arguments (without argv[0]) as run() runs it: as uid when it is
  /// not -1, its standard output on outputFd when that is not -1.
  RunResult tulkan(const std::vector<std::string>& arguments, uid_t uid = static_cast<uid_t>(-1),
                   int outputFd = -1);
  /// Ends a process started through this object, with the given signal, and waits for it.
  void stop(pid_t pid, int signal);
  /// Ends the daemon with the given signal and starts a new one on the same socket. Returns the
  /// new daemon's PID (-1 on failure).
  pid_t restartDaemon(int signal);
  /// Ends the daemon with the given signal and waits for it, leaving no daemon on the socket.
  void stopDaemon(int signal);
  /// Starts a daemon on the socket after stopDaemon(). Returns its PID (-1 on failure).
  pid_t startNewDaemon();
  /// Starts a program of ours that hosts services (tulkan-echo, tulkan-settings) with
  /// --daemonize and the given arguments; returns its PID (-1 on failure). It is stopped with the
  /// other processes started through this object.
  pid_t startService(const std::string& program, const std::vector<std::string>& arguments);

 private:
  // Starts tulkand --daemonize on the socket with daemonArguments_; returns its PID.
  pid_t startDaemon();

  TempDir dir_;
  std::string socketPath_;
  std::vector<std::string> daemonArguments_;
  std::vector<std::string> daemonLauncher_;
  pid_t daemonPid_ = -1;
  std::vector<pid_t> started_;
};

}  // namespace tulkan::testing
