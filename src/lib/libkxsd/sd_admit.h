// Connections before the login. Until a client has logged in, its
// connection holds a thread and a session for nothing anyone vouched for,
// so the listeners admit such connections only within limits of their own:
// at most max_unauth_per_ip from one client address (an IPv6 peer counted
// by its /64 network, os_ip_cstr_group, whose holder has every address of
// it) and max_unauth_clients from all of them (sd_conf), and only while the
// process has more free descriptors than a reserve kept for the sessions
// already logged in.
// Connections over a limit are closed at accept, before a session or a
// thread is taken, and counted; the count is logged at most once a second.
//
// A connection is counted from its admission until its session logs in or
// its connection ends. The listen thread admits; connection threads
// release; one lock guards the counts.
#pragma once

#include <cstdint>

struct sd_conf;

// Reasons of a refusal, and the admission.
enum : int {
    SD_ADMIT_OK = 0,
    SD_ADMIT_PER_ADDR = 1,  // the address holds max_unauth_per_ip connections before login
    SD_ADMIT_ALL = 2,       // all addresses together hold max_unauth_clients
    SD_ADMIT_FDS = 3,       // fewer free descriptors than the reserve (or none at all)
};

// Whether a new connection from ip may wait for its login: SD_ADMIT_OK,
// and the connection is counted for ip; otherwise the reason, and nothing
// is counted (the caller closes the connection and reports it with
// sd_admit_refused).
int sd_admit_take(const sd_conf* conf, const char* ip);
// A connection of ip counted by sd_admit_take has logged in or ended.
void sd_admit_release(const char* ip);
// A connection refused at accept for the reason (SD_ADMIT_PER_ADDR ..
// SD_ADMIT_FDS); logs the counts once the first refusal not yet logged
// lies a second back.
void sd_admit_refused(int why);
// Logs the refusals not yet logged once the first of them lies a second
// back (all of them when force is set). Called at least once a second.
void sd_admit_tick(int force);
// Forgets every count (server start).
void sd_admit_reset();
// The connections counted for ip and in all.
void sd_admit_held(const char* ip, uint32_t* addr, uint32_t* all);

// The descriptors kept free for the logged-in sessions under a limit of
// limit descriptors: a sixteenth of it, at least 8 and at most 256.
uint64_t sd_admit_fd_reserve(uint64_t limit);
