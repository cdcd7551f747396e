#pragma once

// The wire format between clients, the service manager daemon and hosting processes.
//
// Every connection is a Unix stream socket carrying frames. A frame is a 20-byte header of five
// little-endian uint32 fields, then `size` bytes of parcel data:
//
//   type    kRequest, kReply, kConnection or kEvent
//   code    kRequest: the transaction code; kReply: the status (an int32); kConnection: 0;
//           kEvent: a RegistryEvent
//   flags   bits 0-23: kRequest: the transaction's flags (kOneWay or 0); other types: 0.
//           bits 24-31: how many file descriptors come with the frame, at most
//           kMaxFrameDescriptors (kCarriesDescriptor is a count of one)
//   handle  kRequest, kReply: the object the transaction is for (kManagerHandle on the manager
//           connection); kConnection, kEvent: 0
//   size    bytes of parcel data that follow, at most kMaxParcelBytes
//
// The descriptors a frame announces are sent together (one SCM_RIGHTS message) with its first
// byte. A frame whose descriptors did not all come, or that came with descriptors it does not
// announce, is malformed. Request frames to hosts and their replies carry the descriptors of their
// parcels (see parcel.h); connection frames carry one, the daemon's other frames none, and the
// daemon refuses requests that announce any. Requests are answered in order, one reply each, but
// for one-way requests (kOneWay in platform/api/ibinder.h), which get none; a host may hold a
// request and answer it later, the replies after it waiting for its own.
//
// The manager's requests (request frames on a connection to the daemon; data and reply parcels):
//   kRegisterService  data: name (string), handle (int32). Registers the name for the object
//                     with that handle in the calling process. Status kOk, kNameTaken,
//                     kPermissionDenied or kInvalidName; no data.
//   kFindService      data: name. Status kOk with the host id (int32) and the handle (int32), or
//                     kNameNotFound (also for a name the policy hides from the requester, which
//                     listings and watches leave out too).
//   kListNames        data: the last name already received, or an absent string to start.
//                     Status kOk with a count (int32), that many names in order of their 16-bit
//                     units, then 1 (int32) when more names follow, else 0.
//   kConnectToHost    data: a host id. Status kOk with a descriptor: a socket connected to the
//                     hosting process, whose other end the host receives in a kConnection frame
//                     whose data is the requester's uid, gid and pid (int32 each), as the kernel
//                     reported them to the daemon, then the handles the requester may use: a
//                     count (int32) and that many handles (int32 each), or kEveryHandle alone.
//                     A host answers a request for any other handle as one for a handle it does
//                     not have; a frame without the count allows every handle. Status
//                     kNameNotFound when the host is gone or the requester may find none of its
//                     names, kBusy while the requester has unread replies or the host has not
//                     read its earlier connection frames, kIoError when the daemon cannot make a
//                     socket.
//   kWatchNames       data: a name, or an absent string for every name. Status kOk; from then on
//                     the daemon sends event frames (type kEvent, code a RegistryEvent, data the
//                     name) on this connection: the names registered now, kCurrentNamesSent, then
//                     each registration and removal as it happens, in order, each once. A watcher
//                     that leaves more than 1 MiB of events unread gets kWatchDropped and is
//                     closed.
// Transactions to hosted objects travel on those host sockets: request frames with the object's
// handle, answered by reply frames.

#include <cstddef>
#include <cstdint>

namespace tulkan {

/// Where the service manager listens unless told otherwise.
inline constexpr char kDefaultServiceManagerPath[] = "/run/tulkan/service-manager.sock";

inline constexpr size_t kMaxParcelBytes = size_t{1} << 20;
/// The manager's requests are small (the longest holds one name); a request frame announcing more
/// data than this on a connection to the daemon is malformed.
inline constexpr size_t kMaxManagerRequestBytes = 4096;
inline constexpr size_t kFrameHeaderBytes = 20;
inline constexpr size_t kMaxNameUnits = 255;
/// The byte budget of the names in one kListNames reply.
inline constexpr size_t kListPageBytes = 256 * 1024;

/// The handle of requests to the service manager, on a connection to the daemon.
inline constexpr uint32_t kManagerHandle = 0;
/// The count of a connection frame's handles that lets the client use every handle of the host:
/// the policy hides none of the host's names from it.
inline constexpr int32_t kEveryHandle = -1;

enum FrameType : uint32_t { kRequest = 1, kReply = 2, kConnection = 3, kEvent = 4 };
/// Where a frame's flags keep the number of descriptors that come with it.
inline constexpr uint32_t kDescriptorCountShift = 24;
inline constexpr uint32_t kDescriptorCountMask = uint32_t{0xFF} << kDescriptorCountShift;
/// The flags a request's transaction may set: the bits below the descriptor count.
inline constexpr uint32_t kTransactionFlagsMask = ~kDescriptorCountMask;
/// The most descriptors one frame carries: as many as one parcel holds.
inline constexpr size_t kMaxFrameDescriptors = 16;

/// The flags that announce count descriptors (at most kMaxFrameDescriptors).
inline constexpr uint32_t descriptorCountFlags(size_t count) {
  return static_cast<uint32_t>(count) << kDescriptorCountShift;
}

enum FrameFlags : uint32_t { kCarriesDescriptor = descriptorCountFlags(1) };
enum ManagerRequest : uint32_t {
  kRegisterService = 1,
  kFindService = 2,
  kListNames = 3,
  kConnectToHost = 4,
  kWatchNames = 5,
};

/// What an event frame says: its code. A watch sends kNameAdded for every name registered when it
/// began, then kCurrentNamesSent, then kNameAdded and kNameRemoved as names come and go; their data
/// is the name. kWatchDropped (no data) ends a watch whose events were not read: the connection
/// closes after it.
enum RegistryEvent : uint32_t {
  kNameAdded = 1,
  kNameRemoved = 2,
  kCurrentNamesSent = 3,
  kWatchDropped = 4,
};

struct FrameHeader {
  uint32_t type = kRequest;
  uint32_t code = 0;
  uint32_t flags = 0;
  uint32_t handle = 0;
  uint32_t size = 0;

  /// How many descriptors the frame announces.
  size_t descriptorCount() const { return (flags & kDescriptorCountMask) >> kDescriptorCountShift; }
  bool carriesDescriptor() const { return descriptorCount() > 0; }
  /// The request's transaction flags, without the descriptor count.
  uint32_t transactionFlags() const { return flags & kTransactionFlagsMask; }
};

/// The header of a frame of `type` with `dataBytes` of data (at most kMaxParcelBytes): the one
/// place a header is filled in. flags: a request's transaction flags, with descriptorCountFlags()
/// of the descriptors that go with the frame.
FrameHeader makeFrameHeader(FrameType type, uint32_t code, uint32_t handle, size_t dataBytes,
                            uint32_t flags = 0);

void encodeFrameHeader(const FrameHeader& header, uint8_t* out);
/// Decodes kFrameHeaderBytes bytes. Returns false for an unknown type, a size above the limit or
/// more than kMaxFrameDescriptors announced.
bool decodeFrameHeader(const uint8_t* in, FrameHeader* header);

}  // namespace tulkan
