// The event engine: one poller and one thread, "listen", for every listener
// set and event socket of the process. The thread waits up to 1000 ms at a
// time, dispatches every ready socket (accepting connections for listener
// sets), then walks the event contexts for their time-outs.
//
// The engine is reference-counted: the listen thread, every listener set
// and the process-wide slot each hold a reference, so that a listen thread
// still busy in a callback when sock_env_exit gives up on it, and a set
// closed after the engine stopped, touch no freed memory.
#pragma once

#include <cstdint>

#include "libpal/os/posix/os_socket.h"

struct sock_server_t;
struct sock_engine_t;

// Called on the listen thread with the socket and the ready bits; a
// negative answer deletes the event context.
typedef int (*sock_event_proc_t)(os_socket_t sock, uint32_t events, void* arg);
typedef void (*sock_periodic_proc_t)(void* arg);

// An event context of the engine.
struct sock_event_ctx_t {
    int type;  // SOCKET_TYPE_EVENT
    sock_event_proc_t event_proc;
    void* arg;
    os_socket_t sock;
    uint64_t last_ms;  // monotonic time of the last event
    uint8_t first;     // 1 until the first event
    uint8_t req_del;   // deletion requested (written by other threads)
};

// Starts the engine once (later calls return 0 at once); -1 when it could
// not start.
int sock_env_init();
// Stops the listen thread (waiting up to 1000 ms; a late thread is left to
// end by itself) and drops the process-wide engine.
int sock_env_exit();

// Registers a connected socket: the context, or NULL (the socket is then
// shut down and closed when it could not be registered).
sock_event_ctx_t* sock_add_event(os_socket_t sock, uint32_t events, sock_event_proc_t proc, void* arg);
// Asks the listen thread to delete the context (the socket is not closed).
void sock_del_event_proc(sock_event_ctx_t* ectx);
// First-receive time-out and idle time-out in ms (0: none), the periodic
// procedure and its argument.
void sock_event_set_conf(int first_recv_timeout, int idle_timeout, sock_periodic_proc_t proc, void* arg);
// Only the periodic procedure (NULL: none) and its argument: called on the
// listen thread after every wait, so at least once a second.
void sock_event_set_periodic(sock_periodic_proc_t proc, void* arg);

// ---- for listener sets ----------------------------------------------------------
// A reference to the running engine (started when needed), or NULL.
sock_engine_t* sock_engine_get();
void sock_engine_put(sock_engine_t* e);
// Registers / unregisters a set; the set's sockets go into the poller with
// the set as user data. Unregistering waits out a dispatch of the set under
// way on another thread; on the listen thread itself it returns false and
// the dispatch frees the set when it ends.
void sock_engine_add_set(sock_engine_t* e, sock_server_t* set);
bool sock_engine_del_set(sock_engine_t* e, sock_server_t* set);
int sock_engine_insert(sock_engine_t* e, os_socket_t sock, void* user);
void sock_engine_remove(sock_engine_t* e, os_socket_t sock);
void sock_engine_wake(sock_engine_t* e);
// On the listen thread, when the process is out of descriptors: accepts the
// next waiting connection of listener through the engine's spare descriptor
// and closes it at once. False when there was none to refuse or no spare.
bool sock_engine_refuse(sock_engine_t* e, os_socket_t listener);
