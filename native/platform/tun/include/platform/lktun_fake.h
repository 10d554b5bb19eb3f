#pragma once
// Control calls of the fake adapter library (liblktun_fake.so). It exports the same adapter calls
// as the real library and keeps everything in memory; a test dlopens the same file to reach these
// and shares the library's one state with the code under test. No root needed.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum LkTunFakeCall {
    LKTUN_FAKE_OPEN,
    LKTUN_FAKE_CREATE,
    LKTUN_FAKE_CLOSE,
    LKTUN_FAKE_LUID,
    LKTUN_FAKE_START,
    LKTUN_FAKE_END,
    LKTUN_FAKE_WAIT_EVENT,
    LKTUN_FAKE_RECEIVE,
    LKTUN_FAKE_RELEASE,
    LKTUN_FAKE_ALLOCATE,
    LKTUN_FAKE_SEND,
    LKTUN_FAKE_CALL_COUNT
};

enum LkTunFakeCounter {
    LKTUN_FAKE_OPEN_ADAPTERS = LKTUN_FAKE_CALL_COUNT,  // adapters not yet closed
    LKTUN_FAKE_OPEN_SESSIONS,                          // sessions not yet ended
    LKTUN_FAKE_STRAY_CALLS,                            // session calls on an ended or unknown session
    LKTUN_FAKE_PACKETS_RECEIVED,                       // packets handed out by receive
    LKTUN_FAKE_PACKETS_SENT,                           // packets given to send
};

// Forgets every adapter, packet, count and planned failure.
typedef void LkTunFakeResetFn(void);
// An adapter that exists before the test starts (open finds it).
typedef void LkTunFakeAddAdapterFn(const char* name);
// The tunnel type an adapter was created with; NULL for an unknown or only opened one.
typedef const char* LkTunFakeTunnelTypeFn(const char* name);
// A call count or a counter above.
typedef uint64_t LkTunFakeCountFn(int what);
// Queues a packet for receive and signals the read-wait event.
typedef void LkTunFakeInjectFn(const uint8_t* packet, uint32_t size);
// How many send packets may be allocated and not yet sent (default 64; 0 = the ring is full).
typedef void LkTunFakeSetSendSlotsFn(uint32_t slots);
// Polls readable while sent packets wait to be taken.
typedef int LkTunFakeSentEventFn(void);
// Takes the oldest sent packet into BUF; its size, 0 when none waits.
typedef uint32_t LkTunFakeTakeSentFn(uint8_t* buf, uint32_t capacity);

LkTunFakeResetFn LkTunFakeReset;
LkTunFakeAddAdapterFn LkTunFakeAddAdapter;
LkTunFakeTunnelTypeFn LkTunFakeTunnelType;
LkTunFakeCountFn LkTunFakeCount;
LkTunFakeInjectFn LkTunFakeInject;
LkTunFakeSetSendSlotsFn LkTunFakeSetSendSlots;
LkTunFakeSentEventFn LkTunFakeSentEvent;
LkTunFakeTakeSentFn LkTunFakeTakeSent;

#ifdef __cplusplus
}

#include "base/fault_plan.h"

// The fault plan the adapter calls consult; a planned call fails with the errno given. A test
// plans failures on it as on the fake of every other facility.
using LkTunFakeFaultPlan = platform::FaultPlan<LkTunFakeCall>;
typedef LkTunFakeFaultPlan* LkTunFakeFaultsFn(void);
extern "C" LkTunFakeFaultsFn LkTunFakeFaults;
#endif
