#pragma once
// The adapter library's C interface, loaded by full path with dlopen: a virtual network adapter
// with a packet ring session, in the shape of the adapter calls the service was designed around.
// On failure a call returns NULL (or 0) and leaves the reason in errno.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LkTunAdapter LkTunAdapter;
typedef struct LkTunSession LkTunSession;

// Smallest and largest ring capacity of a session, in bytes (powers of two).
#define LKTUN_MIN_RING_CAPACITY 0x20000u
#define LKTUN_MAX_RING_CAPACITY 0x4000000u
// Largest packet a session moves.
#define LKTUN_MAX_IP_PACKET_SIZE 0xFFFFu

// An existing adapter by name; ENOENT when there is none.
typedef LkTunAdapter* LkTunOpenAdapterFn(const char* name);
// A new adapter; the tunnel type is kept as its description, REQUESTED_GUID (16 bytes) may be NULL.
typedef LkTunAdapter* LkTunCreateAdapterFn(const char* name, const char* tunnel_type,
                                           const uint8_t* requested_guid);
// Releases the adapter; one this library created goes away with it.
typedef void LkTunCloseAdapterFn(LkTunAdapter* adapter);
typedef void LkTunGetAdapterLuidFn(LkTunAdapter* adapter, uint64_t* luid);
// Starts the packet ring session and brings the link up (routes need it).
typedef LkTunSession* LkTunStartSessionFn(LkTunAdapter* adapter, uint32_t capacity);
typedef void LkTunEndSessionFn(LkTunSession* session);
// A file descriptor that polls readable while a packet is waiting to be received.
typedef int LkTunGetReadWaitEventFn(LkTunSession* session);
// The next received packet, in the ring's own memory, or NULL (EAGAIN: none waiting).
typedef uint8_t* LkTunReceivePacketFn(LkTunSession* session, uint32_t* packet_size);
typedef void LkTunReleaseReceivePacketFn(LkTunSession* session, const uint8_t* packet);
// Room for one packet to send, in the ring's own memory, or NULL (ENOBUFS: the ring is full).
typedef uint8_t* LkTunAllocateSendPacketFn(LkTunSession* session, uint32_t packet_size);
typedef void LkTunSendPacketFn(LkTunSession* session, const uint8_t* packet);

// A whole IP packet in the caller's memory.
typedef struct LkTunPacket {
    uint8_t* data;
    uint32_t size;
} LkTunPacket;
// Writes COUNT packets straight from the caller's memory, without a slot of the ring; where the
// device takes large packets, consecutive segments of one TCP flow go in one write (their headers
// may be changed in place). The packets of a flow keep their order. Returns how many were written;
// each packet that was not has its size set to 0.
// Optional: a library without it is used through the calls above.
typedef uint32_t LkTunSendPacketsFn(LkTunSession* session, LkTunPacket* packets, uint32_t count);

// The next received packet written straight to the caller's memory OUT (ROOM bytes, at least
// LKTUN_MAX_IP_PACKET_SIZE), with nothing to release: a segment of a large packet is cut into OUT
// directly. Returns its size, or 0 (EAGAIN: none waiting).
// Optional: a library without it is used through LkTunReceivePacket.
typedef uint32_t LkTunReceivePacketIntoFn(LkTunSession* session, uint8_t* out, uint32_t room);

LkTunOpenAdapterFn LkTunOpenAdapter;
LkTunCreateAdapterFn LkTunCreateAdapter;
LkTunCloseAdapterFn LkTunCloseAdapter;
LkTunGetAdapterLuidFn LkTunGetAdapterLuid;
LkTunStartSessionFn LkTunStartSession;
LkTunEndSessionFn LkTunEndSession;
LkTunGetReadWaitEventFn LkTunGetReadWaitEvent;
LkTunReceivePacketFn LkTunReceivePacket;
LkTunReleaseReceivePacketFn LkTunReleaseReceivePacket;
LkTunAllocateSendPacketFn LkTunAllocateSendPacket;
LkTunSendPacketFn LkTunSendPacket;
LkTunSendPacketsFn LkTunSendPackets;
LkTunReceivePacketIntoFn LkTunReceivePacketInto;

#ifdef __cplusplus
}
#endif
