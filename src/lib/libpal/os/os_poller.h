// Readiness poller: callers register descriptors (objects) with an event mask
// and a user pointer; one thread waits on the poller and receives one callback
// per ready object. The interface is generic (an operation table, a back-end
// type and the event bits it supports); the one back end waits with poll(2),
// so any descriptor number is accepted, and keeps at most
// OS_POLLER_MAX_OBJECTS objects (its own wake-up socket included).
//
// Other threads wake the waiting thread through an internal socket pair: one
// byte "p" (os_poller_spak) makes the wait return, one byte "k"
// (os_poller_kill) makes it stop. Registrations may come from any thread (the
// registered set is guarded by a lock of the back end); a change made while a
// wait runs is seen by its next pass, so a registering thread calls
// os_poller_spak afterwards. Callbacks run on the waiting thread without that
// lock held and may themselves insert, modify or remove objects.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"

// Back-end types.
enum : uint16_t { OS_POLLER_TYPE_SELECT = 5 };

// Object types.
enum : uint8_t {
    OS_POLLER_OBJECT_SOCKET = 1,
    OS_POLLER_OBJECT_PROC = 3,  // a process: refused by insert, remove and modify
};

// Event bits of registrations and callbacks.
enum : uint32_t {
    OS_POLLER_READ = 0x1,      // readable (interest and result)
    OS_POLLER_WRITE = 0x2,     // writable (interest and result)
    OS_POLLER_ET = 0x10,       // edge-triggered: not supported by this back end
    OS_POLLER_ONESHOT = 0x20,  // unregistered just before its callback
    OS_POLLER_ERROR = 0x200,   // result only: the socket has a pending error (SO_ERROR not 0)
};

// Event bits the back end supports.
inline constexpr uint16_t OS_POLLER_SELECT_SUPPORT = OS_POLLER_READ | OS_POLLER_WRITE | OS_POLLER_ONESHOT;
// Registered objects at most, the wake-up socket included.
inline constexpr unsigned OS_POLLER_MAX_OBJECTS = 1024;
// Callbacks at most per pass; objects beyond stay ready for the next pass.
inline constexpr unsigned OS_POLLER_MAX_EVENTS = 512;

// An object: its type and its handle (the descriptor plus one).
struct os_poller_object_t {
    uint8_t type;
    os_socket_t handle;
};

struct os_poller_t;

// Called for each ready object with a new object record {1, descriptor + 1},
// the ready bits (0x1, 0x2, 0x200; never 0x20) and the registered user
// pointer. The result is not used.
typedef int (*os_poller_cb_t)(os_poller_t* poller, os_poller_object_t* object, uint32_t events, void* user);

// The generic part of a poller; a back end continues the record.
struct os_poller_t {
    void* priv;        // the creator's private pointer
    uint16_t type;     // OS_POLLER_TYPE_*
    uint16_t support;  // event bits the back end supports
    int (*exit)(os_poller_t* p);
    int (*kill)(os_poller_t* p);
    int (*spak)(os_poller_t* p);
    int (*wait)(os_poller_t* p, os_poller_cb_t cb, int32_t ms);
    int (*insert)(os_poller_t* p, const os_poller_object_t* object, uint32_t events, void* user);
    int (*remove)(os_poller_t* p, const os_poller_object_t* object);
    int (*modify)(os_poller_t* p, const os_poller_object_t* object, uint32_t events, void* user);
    int (*attach)(os_poller_t* p);  // optional; NULL for this back end
};

// A new poller with the poll back end and the private pointer stored; NULL
// (the reason logged, nothing left allocated) when it cannot be made.
os_poller_t* os_poller_init(void* priv = nullptr);
// The back end itself (what os_poller_init uses).
os_poller_t* os_poller_select_init();

void* os_poller_priv(os_poller_t* p);
uint16_t os_poller_type(os_poller_t* p);
// 1 when the back end supports every one of the bits, else 0.
int os_poller_support(os_poller_t* p, uint32_t events);

// Registers the object with the event bits (0x1, 0x2, 0x20) and the user
// pointer; an object already registered gets the new bits and pointer
// (it is still counted once). 1 when done, 0 when refused: the poller is
// full, a process object, a handle that is not a descriptor plus one, a
// missing argument.
int os_poller_insert(os_poller_t* p, const os_poller_object_t* object, uint32_t events, void* user);
// Unregisters the object (an object that is not registered is no error).
// 1 when done, 0 when refused.
int os_poller_remove(os_poller_t* p, const os_poller_object_t* object);
// Sets the object's bits and user pointer, registering it when it is not
// (refused when the poller is full). 1 when done, 0 when refused.
int os_poller_modify(os_poller_t* p, const os_poller_object_t* object, uint32_t events, void* user);

// Waits for readiness up to ms milliseconds (-1: no limit; 0: returns 0 at
// once) and calls cb for each ready object. Result: the number of objects
// called back; 0 after a time-out, a wake-up without events or an
// interrupting signal; -1 after a stop request (the objects collected before
// the wake-up socket in that pass are still called back) or when the wait
// fails (errno tells why; EBADF when a registered descriptor was closed).
// One thread waits at a time.
int os_poller_wait(os_poller_t* p, os_poller_cb_t cb, int32_t ms);
// Wakes a running (or the next) wait without stopping it; 1 when the byte
// was sent, 0 otherwise.
int os_poller_spak(os_poller_t* p);
// Makes a running (or the next) wait return -1; 1 when the byte was sent.
int os_poller_kill(os_poller_t* p);
// Calls the back end's attach operation when there is one; 0.
int os_poller_attach(os_poller_t* p);
// os_poller_kill, then the back end's exit: closes the wake-up pair and frees
// the poller. The waiting thread must have ended before. NULL is allowed.
int os_poller_exit(os_poller_t* p);
