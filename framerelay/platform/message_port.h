// Ports, messages and a service registry between processes: stands in for the system's bootstrap
// server and port messaging. A port right is a file descriptor of a Unix datagram socket: a
// receive right is a socket this process reads, a send right one connected to another process's
// receive right. Messages keep their byte layout (a 24-byte header, port descriptors, then the
// body); the descriptors travel as SCM_RIGHTS and the kernel adds the sender's credentials.
// Services are socket files in a folder of the user's own (mode 0700), so that, as in a per-user
// bootstrap namespace, only the user's processes can check a name in or look it up.
// Every operation may be called from any thread; none blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fr::platform {

// A port right's name: a descriptor number, never below kFirstPortName; 0 names no port.
using PortName = uint32_t;
constexpr PortName kNoPort = 0;
constexpr int kFirstPortName = 3;

// Header bits: the complex flag and the remote right's disposition in the low 5 bits.
constexpr uint32_t kMsgBitsComplex = 0x80000000u;
constexpr uint32_t kMsgBitsRemoteMask = 0x1fu;

// Dispositions of a right in a message. Every send right arrives as kMsgTypePortSend.
constexpr uint8_t kMsgTypeMoveSend = 17;
constexpr uint8_t kMsgTypePortSend = 17;
constexpr uint8_t kMsgTypeCopySend = 19;
constexpr uint8_t kMsgTypeMakeSend = 20;
// Descriptor type of a port descriptor (the only kind carried).
constexpr uint8_t kDescriptorPort = 0;

// Largest message sent or received, and the most descriptors one may carry.
constexpr uint32_t kMaxMessageSize = 4096;
constexpr uint32_t kMaxDescriptors = 64;

struct MessageHeader {
  uint32_t bits;
  uint32_t size;
  PortName remotePort;  // sending: the destination; received: 0
  PortName localPort;   // sending: 0; received: the receive right it came in on
  uint32_t voucher;
  uint32_t id;
};
static_assert(sizeof(MessageHeader) == 24);

// Follows the header of a complex message: the descriptor count, then the descriptors.
constexpr size_t kDescriptorCountOffset = 24;
constexpr size_t kFirstDescriptorOffset = 28;

struct PortDescriptor {
  PortName name;
  uint32_t reserved0;
  uint16_t reserved1;
  uint8_t disposition;
  uint8_t type;
};
static_assert(sizeof(PortDescriptor) == 12);

// The sender's identity: its process id from the kernel's credentials, its real and effective
// ids from its /proc/<pid>/status read through a pidfd. Ids that could not be had that way (the
// sender has ended, say) are kUnknownId, which never equals a real id.
constexpr uint32_t kUnknownId = 0xffffffffu;
struct SenderToken {
  uint32_t auditUser;
  uint32_t euid;
  uint32_t egid;
  uint32_t ruid;
  uint32_t rgid;
  uint32_t pid;
  uint32_t session;
  uint32_t pidVersion;
};
static_assert(sizeof(SenderToken) == 32);

// Written after a received message, at its size rounded up to a multiple of 4.
struct ReceiveTrailer {
  uint32_t type;
  uint32_t size;  // sizeof(ReceiveTrailer)
  uint32_t seqno;
  uint32_t sender[2];
  SenderToken token;  // at offset 20
};
static_assert(sizeof(ReceiveTrailer) == 52);
constexpr size_t kTrailerTokenOffset = 20;

// Unaligned little-endian words of a message buffer.
inline uint32_t loadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void storeU32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// Results of the send, receive and right operations.
enum MsgResult : int {
  kMsgOk = 0,
  kSendInvalidData = 0x10000002,   // header or descriptors not well formed
  kSendInvalidDest = 0x10000003,   // the destination's receive right is gone
  kSendTimedOut = 0x10000004,      // the destination's queue is full
  kSendInvalidRight = 0x10000007,  // a descriptor names no usable right
  kSendTooLarge = 0x10000008,      // larger than kMaxMessageSize
  kSendNoBuffer = 0x1000000d,      // the system is out of resources
  kRcvInvalidName = 0x10004002,    // not a receive right
  kRcvTimedOut = 0x10004003,       // nothing queued
  kRcvTooLarge = 0x10004004,       // did not fit the buffer; dropped, rights closed
  kRcvInvalidData = 0x10004008,    // malformed (descriptors do not match); dropped, rights closed
  kRcvFailed = 0x10004009,         // any other failure
  kPortNoSpace = 3,                // out of descriptors
  kPortInvalidName = 15,           // the name is not a right of this kind
};

// English text for a MsgResult.
const char* messageErrorText(int code);

// A new receive right with a send right of its own that make-send descriptors hand out.
int allocateReceiveRight(PortName* out);
// Bounds the messages queued on a receive right from allocateReceiveRight to about `limit`
// messages of up to a few hundred bytes; senders then see kSendTimedOut.
int setQueueLimit(PortName receive, int limit);
// Closes a receive right (and its own send right); senders then see kSendInvalidDest.
void destroyReceiveRight(PortName receive);
// One more reference to a send right, under a name of its own (closed with releaseSendRight).
int addSendReference(PortName send, PortName* out);
// Gives back one send right (a descriptor received or made here).
void releaseSendRight(PortName send);
// Takes a descriptor this process owns (a surface's, say) as a right to carry in a message:
// its name, moved to kFirstPortName or above; 0 when `fd` is negative or cannot be moved.
PortName adoptDescriptor(int fd);
// True when `name` is a datagram socket connected to a receive right.
bool isSendRight(PortName name);

// Sends the message in `msg` (header size bytes) without waiting. The remote port is used with
// its disposition: copy-send keeps it, move-send gives it up on success. Descriptors are
// move-send (given up on success), copy-send or make-send (a receive right's own send right).
// On failure every right stays the caller's.
int sendMessage(const void* msg);

// Receives one message into `buf` without waiting. Descriptor names become this process's new
// send rights, the header's localPort the receive right, and a ReceiveTrailer follows the
// message; the whole must fit in `bufSize` bytes.
int receiveMessage(PortName receive, void* buf, size_t bufSize);

// A receive result for a message the system dropped (too large, or descriptors that did not
// match): receivers count it and go on with the next message.
inline bool receiveDropped(int result) {
  return result == kRcvTooLarge || result == kRcvInvalidData;
}

// The sender of a message that receiveMessage delivered, from its trailer.
SenderToken receivedSender(const void* msg);

// Gives up the rights a received (or unsent) message carries: every move-send or received send
// right in its descriptors, and the remote port when its disposition is move-send.
void destroyMessage(void* msg);

// Bootstrap results.
enum BootstrapResult : int {
  kBootstrapSuccess = 0,
  kBootstrapNotPrivileged = 1100,
  kBootstrapNameInUse = 1101,
  kBootstrapUnknownService = 1102,
  kBootstrapBadName = 1104,
  kBootstrapNoMemory = 1105,
  kBootstrapFailed = 1106,
};

// English text for a BootstrapResult.
const char* bootstrapErrorText(int code);

// The user's service folder is $XDG_RUNTIME_DIR/tarnel-fr when XDG_RUNTIME_DIR names a folder
// owned by the effective user, else /tmp/tarnel-fr-<euid>. It must be a folder owned by that
// user with no access for group or others; otherwise both calls below fail with
// kBootstrapNotPrivileged.

// Registers the service `name` and hands back its receive right. Fails with kBootstrapNameInUse
// while another right holds the name. Destroying the receive right gives the name back; a name
// whose holder ended without that is taken over.
int bootstrapCheckIn(const char* name, PortName* receiveOut);
// A send right to the service `name`; kBootstrapUnknownService when nobody checked it in.
int bootstrapLookUp(const char* name, PortName* sendOut);

}  // namespace fr::platform
