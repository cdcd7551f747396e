#include "daemon/server.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

#include <vector>

#include "platform/status.h"

namespace tulkan {
namespace {

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kSignalsKey = UINT64_MAX;
constexpr int kEventsPerWait = 64;

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

Server::Server(UniqueFd listener, Registry& registry, RequestHandler& handler)
    : listener_(std::move(listener)), registry_(registry), handler_(handler) {}

bool Server::start() {
  const sigset_t signals = stopSignals();
  return sigprocmask(SIG_BLOCK, &signals, nullptr) == 0;
}

// Made in the process that serves: a signalfd watched through epoll wakes only the process that
// added it, so neither may be made before a fork.
bool Server::makeEventLoop() {
  const sigset_t signals = stopSignals();
  signals_.reset(::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK));
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!signals_.valid() || !epoll_.valid()) return false;
  epoll_event listenerEvent{EPOLLIN, {.u64 = kListenerKey}};
  epoll_event signalEvent{EPOLLIN, {.u64 = kSignalsKey}};
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listenerEvent) == 0 &&
         ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, signals_.get(), &signalEvent) == 0;
}

int Server::run() {
  if (!makeEventLoop()) return 1;
  epoll_event events[kEventsPerWait];
  // The allocator keeps what closed connections freed; once nothing waits, it goes back to the
  // system, so that a burst of connections does not leave the daemon large for good.
  bool trimmed = true;
  for (;;) {
    const int count = ::epoll_wait(epoll_.get(), events, kEventsPerWait, trimmed ? -1 : 0);
    if (count == 0) {
      ::malloc_trim(0);
      trimmed = true;
      continue;
    }
    if (count < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kSignalsKey) return 0;
      if (key == kListenerKey) {
        acceptConnections();
        continue;
      }
      // Events of a connection closed earlier in this round find nothing.
      auto found = connections_.find(static_cast<uint32_t>(key));
      if (found == connections_.end()) continue;
      Connection& connection = *found->second;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        onReadable(connection);
      } else if (events[i].events & EPOLLOUT) {
        onWritable(connection);
      }
      if (!closing_.empty()) trimmed = false;
      for (uint32_t id : closing_) close(id);
      closing_.clear();
    }
  }
}

void Server::acceptConnections() {
  for (;;) {
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!socket.valid()) {
      if ((errno == EMFILE || errno == ENFILE) && spare_.valid()) {
        // Out of descriptors: take the connection with the spare one and close it at once, so
        // that the listener does not stay ready forever.
        spare_.reset();
        UniqueFd(::accept(listener_.get(), nullptr, nullptr));
        spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        continue;
      }
      return;  // EAGAIN: all taken; anything else: try again on the next event
    }
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) < 0) continue;
    auto connection = std::make_unique<Connection>();
    connection->id = nextId_++;
    connection->socket = std::move(socket);
    connection->uid = credentials.uid;
    epoll_event event{EPOLLIN, {.u64 = connection->id}};
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection->socket.get(), &event) < 0) continue;
    connections_.emplace(connection->id, std::move(connection));
  }
}

void Server::onReadable(Connection& connection) {
  const ssize_t received = connection.reader.receiveFrom(connection.socket.get());
  if (received == 0 || (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    closing_.push_back(connection.id);
    return;
  }
  if (!answerRequests(connection)) closing_.push_back(connection.id);
}

void Server::onWritable(Connection& connection) {
  flush(connection);
  // Requests held back while the replies drained may be waiting whole in the buffer.
  if (connection.reading && !answerRequests(connection)) closing_.push_back(connection.id);
}

bool Server::answerRequests(Connection& connection) {
  Frame frame;
  while (!connection.output.full()) {
    const FrameReader::Result result = connection.reader.takeFrame(&frame);
    if (result == FrameReader::kNeedMore) return true;
    if (result != FrameReader::kFrameReady || frame.header.type != kRequest) return false;

    Parcel data(std::move(frame.data));
    Response response =
        handler_.handle(Peer{connection.id, connection.uid}, frame.header.code, data);
    UniqueFd clientEnd;
    if (response.connectToHost != 0) {
      auto host = connections_.find(response.connectToHost);
      int ends[2];
      if (host == connections_.end() || host->second->output.full() ||
          ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) < 0) {
        response.status = kIoError;
      } else {
        FrameHeader announce;
        announce.type = kConnection;
        announce.flags = kCarriesDescriptor;
        send(*host->second, announce, nullptr, UniqueFd(ends[0]));
        clientEnd.reset(ends[1]);
      }
    }
    FrameHeader reply;
    reply.type = kReply;
    reply.code = static_cast<uint32_t>(response.status);
    reply.flags = clientEnd.valid() ? uint32_t{kCarriesDescriptor} : 0;
    reply.size = static_cast<uint32_t>(response.reply.dataSize());
    send(connection, reply, response.reply.data(), std::move(clientEnd));
  }
  return true;
}

void Server::send(Connection& connection, const FrameHeader& header, const uint8_t* data,
                  UniqueFd descriptor) {
  connection.output.pushFrame(header, data, std::move(descriptor));
  flush(connection);
}

void Server::flush(Connection& connection) {
  if (!connection.output.flushTo(connection.socket.get())) {
    closing_.push_back(connection.id);
    return;
  }
  watch(connection);
}

void Server::watch(Connection& connection) {
  const bool reading = !connection.output.full();
  const bool writing = !connection.output.empty();
  const auto events = [](bool in, bool out) {
    return (in ? uint32_t{EPOLLIN} : 0) | (out ? uint32_t{EPOLLOUT} : 0);
  };
  const uint32_t wanted = events(reading, writing);
  if (wanted == events(connection.reading, connection.writing)) return;
  epoll_event event{wanted, {.u64 = connection.id}};
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.socket.get(), &event);
  connection.reading = reading;
  connection.writing = writing;
}

void Server::close(uint32_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  registry_.removeHost(id);
  // Closing the socket takes it out of the epoll set.
  connections_.erase(found);
}

}  // namespace tulkan
