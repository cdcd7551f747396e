/*
 * Tests calls between processes through a daemon and echo hosts started by a TestManager: finding
 * and calling services, the order and completeness of listings, refused names, how the server
 * programs read their arguments, names going when their host dies, the parcel size limit,
 * malformed frames sent to the daemon and to a host, and the daemon's socket file. PlatformIpcTest
 * gives each test its own TestManager, while DaemonLifecycleTest runs tulkand itself on a socket
 * in a temporary directory. The helpers listedNames, wordsParcel, expectEchoed and
 * expectBadFramesClosed are shared by several tests, so a change to one affects all of them.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "platform/api/binder.h"
#include "platform/internal/channel.h"
#include "platform/internal/protocol.h"
#include "testing/processes.h"
#include "testing/raw_frames.h"

namespace tulkan::testing {
namespace {

// Returns each listed name's UTF-16 units in the daemon's order. Without a manager it returns an
// empty vector, so tests that expect names fail instead of crashing.
std::vector<std::u16string> listedNames() {
  const sp<ServiceManager> manager = defaultServiceManager();
  std::vector<std::u16string> names;
  if (manager == nullptr) return names;
  const Vector<String16> listed = manager->listServiceNames();
  for (size_t i = 0; i < listed.size(); ++i) names.push_back(listed[i].units());
  return names;
}

// Word i is the low 32 bits of i times a fixed multiplier, so neighbouring words differ and count
// words make a parcel of 4 * count bytes; the size test depends on that ratio.
Parcel wordsParcel(size_t count) {
  Parcel parcel;
  for (size_t i = 0; i < count; ++i) parcel.writeInt32(static_cast<int32_t>(i * 2654435761u));
  return parcel;
}

// Sends code 1 with a small parcel to the named service and checks that it comes back unchanged.
void expectEchoed(ServiceManager& manager, const char* name) {
  // Looked up on each call, so it also checks that a fresh lookup still works after earlier calls
  // on the same service.
  const sp<IBinder> service = manager.findService(String16(name));
  ASSERT_NE(service, nullptr);
  const Parcel data = wordsParcel(3);
  Parcel reply;
  EXPECT_EQ(service->sendTransaction(1, data, reply, 0), kOk);
  EXPECT_EQ(reply.bytes(), data.bytes());
}

class PlatformIpcTest : public ::testing::Test {
 protected:
  // Runs tulkan-echo to be refused; a process that registers after all is stopped again.
  RunResult startRefused(const std::vector<std::string>& names,
                         uid_t uid = static_cast<uid_t>(-1)) {
    // Started with --daemonize, the program reports its pid on standard output when it succeeds;
    // that pid is what gets stopped below.
    std::vector<std::string> argv = {programPath("tulkan-echo"), "--daemonize"};
    argv.insert(argv.end(), names.begin(), names.end());
    const RunResult result = run(argv, uid);
    // If registration succeeds after all, stopping the process keeps its names out of the later
    // listings in the same test.
    if (result.status == 0) stopProcess(std::atoi(result.out.c_str()), SIGTERM);
    return result;
  }

  TestManager manager_;
};

TEST_F(PlatformIpcTest, ServicesOfOneProcessAreFoundAndCalledFromAnother) {
  ASSERT_GT(manager_.startEcho({"svc=demo.IThing"}), 0);
  const sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  expectEchoed(*manager, "svc");
  const sp<IBinder> service = manager->findService(String16("svc"));
  ASSERT_NE(service, nullptr);
  Parcel query;
  Parcel reply;
  EXPECT_EQ(service->sendTransaction(INTERFACE_QUERY_CODE, query, reply, 0), kOk);
  EXPECT_EQ(reply.readString16(), String16("demo.IThing"));
  EXPECT_EQ(manager->findService(String16("other")), nullptr);
}

TEST_F(PlatformIpcTest, NamesAreListedInOrderOfTheirUnits) {
  // U+FF5E is one unit above the surrogates of U+1F600, though its code point is below.
  ASSERT_GT(manager_.startEcho({"b", "\xef\xbd\x9e"}), 0);
  ASSERT_GT(manager_.startEcho({"\xf0\x9f\x98\x80", "B", "a"}), 0);
  // The names come from two hosts, so the order checked is the daemon's own: B (0x42) < a (0x61) <
  // b (0x62) < D83D DE00 < FF5E.
  EXPECT_EQ(listedNames(),
            (std::vector<std::u16string>{u"B", u"a", u"b", u"\U0001F600", u"\uFF5E"}));
}

// 600 names of full length are more than one listing reply holds, so the client must ask again
// until it has them all.
TEST_F(PlatformIpcTest, ListingLongerThanOneReplyIsWhole) {
  std::vector<std::string> names;
  std::vector<std::u16string> expected;
  for (int i = 0; i < 600; ++i) {
    const std::string prefix = std::to_string(1000 + i);
    // The prefixes 1000 to 1599 are four digits each, padded with 'x' to exactly kMaxNameUnits, so
    // the names are distinct and already in unit order; that makes the expected list equal to
    // registration order.
    names.push_back(prefix + std::string(kMaxNameUnits - prefix.size(), 'x'));
    // The names are ASCII, so each byte becomes one UTF-16 unit.
    expected.emplace_back(names.back().begin(), names.back().end());
  }
  ASSERT_GT(manager_.startEcho(names), 0);
  EXPECT_EQ(listedNames(), expected);
}

TEST_F(PlatformIpcTest, TakenAndInvalidNamesAreRefused) {
  ASSERT_GT(manager_.startEcho({"svc", std::string(kMaxNameUnits, 'm')}), 0);
  const std::string tooLong(kMaxNameUnits + 1, 'n');
  // The first case registers "fresh" before "svc" fails; the second is one unit over the limit.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"fresh", "svc"}, "tulkan-echo: cannot register svc: name already registered\n"},
      {{tooLong}, "tulkan-echo: cannot register " + tooLong + ": invalid name\n"},
  };
  for (const auto& [names, message] : cases) {
    EXPECT_EQ(startRefused(names), (ExpectedRun{.err = message, .status = 1}));
  }
  // "fresh" went with the process that registered it.
  EXPECT_EQ(listedNames(),
            (std::vector<std::u16string>{std::u16string(kMaxNameUnits, u'm'), u"svc"}));
}

// Each case lists the words after --daemonize. After "--", words that look like options are taken
// as names, except by tulkand, which takes no names and refuses the extra word.
TEST_F(PlatformIpcTest, ServerProgramsRefuseUnknownOptionsAnywhereAndTakeNamesAfterDoubleDash) {
  const struct {
    std::string program;
    std::vector<std::string> words;  // after --daemonize
    std::string said;                // the first line of standard error
    int status;
  } cases[] = {
      {"tulkan-echo", {"-h", "--bogus"}, "tulkan-echo: unknown option -h", 1},
      {"tulkan-echo", {"svc", "--bogus"}, "tulkan-echo: unknown option --bogus", 1},
      {"tulkan-echo", {"--", "-h", "--bogus"}, "", 0},
      {"tulkan-settings", {"store", "--bogus"}, "tulkan-settings: unknown option --bogus", 1},
      {"tulkan-settings", {"--", "-store"}, "", 0},
      {"tulkand", {"--", "-x"}, "tulkand: unexpected argument -x", 1},
  };
  std::vector<pid_t> started;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.words));
    std::vector<std::string> argv = {programPath(c.program), "--daemonize"};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    const RunResult result = run(argv);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), c.said);
    // Only successful starts print a pid, and only those are stopped at the end.
    if (result.status == 0) started.push_back(std::atoi(result.out.c_str()));
  }
  // Only the names after "--" were registered: "--bogus" sorts before "-h" because '-' (0x2D) is
  // below 'h', and "-h" before "-store" because 'h' is below 's'.
  EXPECT_EQ(manager_.tulkan({"list"}, unprivilegedUid()),
            (ExpectedRun{"Found 3 services:\n0\t--bogus: [tulkan.IEcho]\n1\t-h: [tulkan.IEcho]\n"
                         "2\t-store: [tulkan.ISettings]\n",
                         "", 0}));
  for (const pid_t pid : started) stopProcess(pid, SIGTERM);
}

// SIGKILL gives the host no chance to unregister, so k1 and k2 can leave the listing only when the
// daemon drops them on its own; taking k1 again proves the name was freed.
TEST_F(PlatformIpcTest, NamesOfAKilledHostDisappearAndCanBeTakenAgain) {
  const pid_t killed = manager_.startEcho({"k1", "k2"});
  ASSERT_GT(killed, 0);
  ASSERT_GT(manager_.startEcho({"stay"}), 0);
  manager_.stop(killed, SIGKILL);
  const RunResult listed = manager_.tulkan({"list"});
  EXPECT_EQ(listed.out, "Found 1 services:\n0\tstay: [tulkan.IEcho]\n");
  EXPECT_GT(manager_.startEcho({"k1"}), 0);
}

TEST_F(PlatformIpcTest, OtherUsersMayLookButNotRegister) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  ASSERT_GT(manager_.startEcho({"svc"}), 0);
  const uid_t nobody = 65534;
  EXPECT_EQ(startRefused({"intruder"}, nobody),
            (ExpectedRun{.err = "tulkan-echo: cannot register intruder: permission denied\n",
                         .status = 1}));
  // Listing works for the other user, even though registering did not.
  EXPECT_EQ(manager_.tulkan({"list"}, nobody),
            (ExpectedRun{.out = "Found 1 services:\n0\tsvc: [tulkan.IEcho]\n", .status = 0}));
}

TEST_F(PlatformIpcTest, ParcelsUpToTheLimitAreEchoedLargerOnesRefused) {
  ASSERT_GT(manager_.startEcho({"svc"}), 0);
  const sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  for (const auto& [words, status] :
       {std::pair{kMaxParcelBytes / 4, kOk}, std::pair{kMaxParcelBytes / 4 + 1, kTooLarge}}) {
    SCOPED_TRACE(words * 4);
    const sp<IBinder> service = manager->findService(String16("svc"));
    ASSERT_NE(service, nullptr);
    const Parcel data = wordsParcel(words);
    Parcel reply;
    EXPECT_EQ(service->sendTransaction(1, data, reply, 0), status);
    EXPECT_EQ(reply.transactionStatus(), status);
    // A refused call leaves the reply empty, not holding part of the data.
    EXPECT_EQ(reply.bytes(), status == kOk ? data.bytes() : std::vector<uint8_t>());
    // The same reference and a fresh one still work.
    Parcel small;
    small.writeInt32(9);
    // After a refusal the same reference still works, and expectEchoed shows that a fresh lookup
    // does too.
    EXPECT_EQ(service->sendTransaction(1, small, reply, 0), kOk);
    expectEchoed(*manager, "svc");
  }
}

TEST_F(PlatformIpcTest, PeerThatExitsMidTransactionGivesAnErrorStatus) {
  // The host is started so that code 7 ends it; the first call with code 1 proves it served until
  // then.
  const pid_t dying = manager_.startEcho({"--exit-on", "7", "dying"});
  ASSERT_GT(dying, 0);
  const sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  const sp<IBinder> service = manager->findService(String16("dying"));
  ASSERT_NE(service, nullptr);
  const Parcel data = wordsParcel(2);
  Parcel reply;
  EXPECT_EQ(service->sendTransaction(1, data, reply, 0), kOk);
  EXPECT_EQ(service->sendTransaction(7, data, reply, 0), kDeadPeer);
  EXPECT_EQ(reply.transactionStatus(), kDeadPeer);
  EXPECT_TRUE(waitForExit(dying, 10));
  manager_.stop(dying, SIGKILL);  // already gone: only forgets it
  // The reference stays dead once its host is gone; it does not reconnect.
  EXPECT_EQ(service->sendTransaction(1, data, reply, 0), kDeadPeer);
}

// Frames that a peer must refuse by closing the connection they came on.
std::vector<std::string> badFrames() {
  // A fixed seed makes the garbage the same on every run, so a failure can be repeated.
  std::mt19937 random(20240601);
  std::string garbage(4096, '\0');
  for (char& byte : garbage) byte = static_cast<char>(random());
  return {
      garbage, frameHeader(kRequest, 1, 0xFFFFFFFF),                         // claims 4 GiB
      frameHeader(kRequest, 1, static_cast<uint32_t>(kMaxParcelBytes + 4)),  // just too large
      frameHeader(kReply, 0, 0),                                             // answers no request
  };
}

// Sends each bad frame on a connection of its own and expects that connection closed.
void expectBadFramesClosed(const std::function<UniqueFd()>& connect) {
  // Each frame gets a new connection, so that one close cannot hide whether the next frame is
  // refused.
  for (const std::string& bytes : badFrames()) {
    SCOPED_TRACE(bytes.size());
    const UniqueFd socket = connect();
    ASSERT_TRUE(socket.valid());
    // MSG_NOSIGNAL turns a write to a connection the peer has already closed into an error instead
    // of SIGPIPE, which would end the test process.
    ASSERT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    EXPECT_TRUE(closedByPeer(socket.get()));
  }
}

TEST_F(PlatformIpcTest, BadClientsOfTheDaemonDoNotDisturbOthers) {
  ASSERT_GT(manager_.startEcho({"svc"}), 0);
  std::vector<std::string> longNames;
  for (char c = 'a'; c <= 'z'; ++c) longNames.push_back(c + std::string(kMaxNameUnits - 1, '-'));
  // Together with svc, 27 names, and the 26 long ones make each listing reply large.
  ASSERT_GT(manager_.startEcho(longNames), 0);
  expectBadFramesClosed([&] { return testing::connectedTo(manager_.socketPath()); });

  // Kept open while others are served: half a frame, and a client that asks for listings and
  // never reads the replies (about 13 KiB each, far beyond what the socket holds).
  const UniqueFd half = testing::connectedTo(manager_.socketPath());
  // The header claims 100 bytes but only 10 follow, so the daemon must keep the partial frame
  // without waiting on it.
  const std::string halfFrame = frameHeader(kRequest, kListNames, 100) + "0123456789";
  ASSERT_EQ(::send(half.get(), halfFrame.data(), halfFrame.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(halfFrame.size()));
  const UniqueFd deaf = testing::connectedTo(manager_.socketPath());
  // Each request has a 4-byte body of 0xff bytes; all 400 are sent in one go.
  const std::string listRequest = frameHeader(kRequest, kListNames, 4) + std::string(4, '\xff');
  std::string requests;
  for (int i = 0; i < 400; ++i) requests += listRequest;
  ASSERT_EQ(::send(deaf.get(), requests.data(), requests.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requests.size()));

  EXPECT_EQ(manager_.tulkan({"check", "svc"}).out, "Service svc: found\n");
  // The listing is complete: every long name plus svc.
  EXPECT_EQ(listedNames().size(), longNames.size() + 1);
  const sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  expectEchoed(*manager, "svc");
}

TEST_F(PlatformIpcTest, BadClientsOfAHostDoNotDisturbOthers) {
  ASSERT_GT(manager_.startEcho({"svc"}), 0);
  // A connection of our own to the hosting process, obtained as every client obtains one.
  const auto connectToHost = [&] {
    // The lookup reply starts with an int32 that kConnectToHost takes back; the host's socket
    // comes back as a descriptor. A failed lookup returns an invalid UniqueFd, which
    // expectBadFramesClosed asserts against.
    Channel manager(testing::connectedTo(manager_.socketPath()));
    Parcel find;
    find.writeString16(String16("svc"));
    Parcel found;
    if (manager.transact(0, kFindService, find, found, 0) != kOk) return UniqueFd();
    Parcel host;
    host.writeInt32(found.readInt32());
    Parcel reply;
    UniqueFd socket;
    manager.transact(0, kConnectToHost, host, reply, 0, &socket);
    return socket;
  };
  expectBadFramesClosed(connectToHost);

  // A client that sends echo requests and never reads a reply: the host keeps taking requests
  // (its replies wait in its own queue, up to 256 KiB beyond what the sockets hold) and serves
  // others meanwhile. Eight requests fit well within that; the send is bounded so that a host that
  // stopped reading early fails the test instead of hanging it.
  const UniqueFd deaf = connectToHost();
  // The 10-second send timeout makes a host that stops reading produce a short send, which fails
  // the assertion.
  const timeval bound{10, 0};
  ASSERT_EQ(::setsockopt(deaf.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound), 0);
  // Handle 1 is the object the host serves; each request carries 64 KiB of data to echo.
  const std::string echoRequest =
      frameHeader(kRequest, 1, 65536, /*handle=*/1) + std::string(65536, 'x');
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(::send(deaf.get(), echoRequest.data(), echoRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(echoRequest.size()))
        << "request " << i;
  }

  // A request for an object the host does not have is answered, not fatal.
  Channel direct(connectToHost());
  Parcel data;
  Parcel reply;
  // Handle 99 names no object of the host, so the host answers kNameNotFound and keeps the
  // connection.
  EXPECT_EQ(direct.transact(99, 1, data, reply, 0), kNameNotFound);
  const sp<ServiceManager> manager = defaultServiceManager();
  ASSERT_NE(manager, nullptr);
  expectEchoed(*manager, "svc");
}

// The daemon's own socket file, without a TestManager.
class DaemonLifecycleTest : public ::testing::Test {
 protected:
  pid_t startDaemon() {
    return startDetached({programPath("tulkand"), "--socket", path_, "--daemonize"});
  }
  RunResult runDaemon() { return run({programPath("tulkand"), "--socket", path_}); }
  RunResult list() { return run({programPath("tulkan"), "list"}); }
  bool socketFileExists() const {
    struct stat status;
    return ::lstat(path_.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
  }

  TempDir dir_;
  // Members are initialised in declaration order: path_ needs dir_, and managerPath_ needs path_,
  // so this order must be kept.
  const std::string path_ = dir_.path() + "/manager.sock";
  // list() passes no socket, so it relies on this to reach the daemon started on path_.
  const ScopedManagerPath managerPath_{path_};
};

TEST_F(DaemonLifecycleTest, RefusesASecondDaemonAndReplacesAStaleSocket) {
  const pid_t first = startDaemon();
  ASSERT_GT(first, 0);
  EXPECT_EQ(runDaemon(),
            (ExpectedRun{.err = "tulkand: a service manager is already running on " + path_ + "\n",
                         .status = 1}));
  EXPECT_EQ(list().out, "Found 0 services:\n");

  // SIGKILL leaves the socket file behind with nothing listening on it, so the listing ends with
  // status 20 instead of an answer.
  stopProcess(first, SIGKILL);
  EXPECT_TRUE(socketFileExists());
  EXPECT_EQ(list().status, 20);

  // A new daemon takes over the stale socket file instead of refusing it as it refused the second
  // daemon.
  const pid_t third = startDaemon();
  ASSERT_GT(third, 0);
  EXPECT_EQ(list().out, "Found 0 services:\n");
  stopProcess(third, SIGTERM);
}

TEST_F(DaemonLifecycleTest, RemovesItsSocketWhenStopped) {
  // Both signals must remove the file, each checked with a daemon of its own.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const pid_t daemon = startDaemon();
    ASSERT_GT(daemon, 0);
    // Answering proves it serves, so the signal reaches the loop rather than its start-up.
    EXPECT_EQ(list().status, 0);
    stopProcess(daemon, signal);
    EXPECT_FALSE(socketFileExists());
    // access confirms that nothing at all is left at the path, not just no socket.
    EXPECT_EQ(::access(path_.c_str(), F_OK), -1);
  }
}

TEST_F(DaemonLifecycleTest, RefusesAPathThatIsNotASocketAndLeavesItAlone) {
  // A regular file at the socket's path must make the daemon refuse to start.
  std::ofstream(path_) << "keep me";
  EXPECT_EQ(runDaemon(), (ExpectedRun{.err = "tulkand: cannot listen on " + path_ +
                                             ": it exists and is not a socket\n",
                                      .status = 1}));
  // The refusal leaves the file's contents as they were.
  EXPECT_EQ(readFile(path_), "keep me");
}

}  // namespace
}  // namespace tulkan::testing
