// The debug shell's and the web console's doors: their connections before
// the login are counted with kxp's (libkxsd/sd_admit.h), by the same
// clients and shares (max_unauth_per_ip, max_unauth_clients), with the same
// places kept for root and the configuration file's owner on this machine;
// and a door open beyond this machine says that what crosses it is plain
// text.
#pragma once

#include <cstdint>

#include "libkxsd/sd_admit.h"
#include "libpal/network/os_ipaddr.h"
#include "libpal/os/posix/os_socket.h"

struct net_ctx_t;
struct sd_conf;

// The daemon's configuration record, whose shares apply (kept by the
// caller while the servers run); NULL (the start): no shares, root and the
// owner of no file the administrator.
void dbg_admit_set_conf(const sd_conf* conf);
// A connection accepted at door (SD_ADMIT_DOOR_WEB or SD_ADMIT_DOOR_SHELL)
// from peer: 1 with its ticket (never 0) in *ticket, whose connection the
// door hands over with dbg_admit_hold before it accepts the next; 0 when it
// is refused (counted; the caller closes it) or memory ran out on the way
// (logged; nothing of it is counted). A connection whose place it took is
// closed by its own door.
int dbg_admit_take(int door, os_socket_t sock, const os_ipaddr_t* peer, uint64_t* ticket);
// The connection of an admitted ticket, from the address text peer: nc is
// shut down (its reads and writes fail) when another connection takes its
// place (when memory is short it is not held: a connection that takes its
// place leaves it open). The caller keeps nc until dbg_admit_passed.
void dbg_admit_hold(uint64_t ticket, net_ctx_t* nc, const char* peer);
// The ticket's login has passed, or its connection ends: it no longer
// counts and is forgotten (0 changes nothing).
void dbg_admit_passed(uint64_t ticket);
// A listener's refused_proc: a connection refused for want of descriptors.
void dbg_admit_refused_fds(void* arg);
// One warning line when a door's address list (addrs, as its setting
// key gives it; empty: loopback alone) holds an address other than
// loopback: what (the door), those addresses as written, and that its
// login and commands cross the network in plain text. The check of the
// settings says it, for the start and kxsd -p alike, before the door
// listens.
void dbg_admit_warn_network(const char* addrs, const char* what, const char* key);
