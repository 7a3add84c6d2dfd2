// The login commands "init" (1, user and password), "init2" (90, a
// challenge for a user) and "init3" (91, its answer), and "info" (4) and
// "exit" (2).
//
// Login results in "errno": 0 accepted; 1 "Wrong user or password"; 2 the
// client is locked out ("Login failed %d times, Please try again in %0.2f
// minutes"). The failed-login table counts a client by its login id: its
// address, and for a peer on this host (loopback or another address of the
// host) the local account that owns its socket (os_tcp_peer_login_id), so
// that one account's failures lock only that account (root and the
// configuration's owner are never locked out on this host). An account
// without a password (the main user while its name and password are both
// empty, a fresh installation, or any user whose passwd is empty) logs in
// only from a loopback address, and there only from a socket of the
// super-user or of the daemon's own user (its owner found by the kernel,
// os_sock_owner.h); another local account is refused with 1, which is no
// failed login, and a peer on another address with 1 and the failure
// counted. A login of a user name that failed too often from every client
// is slowed (libpwd_login_pace) before it is checked; a client that leaves
// meanwhile gets no answer.
//
// "init2" answers a name that does not exist as it answers a known one (a
// challenge); the "init3" that follows is refused as a wrong answer and
// counted, so that neither reply nor lockout tells which names exist.
#pragma once

#include "libpack/blobmsg.h"

struct sd_ctx;

extern const blobmsg_policy_t g_srv_init_policy[2];   // "user", "passwd"
extern const blobmsg_policy_t g_srv_init2_policy[2];  // "user", "ver"
extern const blobmsg_policy_t g_srv_init3_policy[1];  // "lkey"

// Handlers: 0 when answered (the send result), 2 when the body did not
// parse (no reply).
int srv_init(sd_ctx* ctx);
int srv_init2(sd_ctx* ctx);
int srv_init3(sd_ctx* ctx);
int srv_info(sd_ctx* ctx);
// No reply; the request loop ends the connection and frees the session.
int srv_exit(sd_ctx* ctx);
