// The web console: a page with a shell console, a live log view and a
// settings table, served over the embedded HTTP server (libhttpd/api.h).
//
// Routes of "/": "" (the page), "cmd" (query key "command"), "log",
// "config", "update" (keys "name" and "value"), "metrics", "status" (the
// application's status as JSON: debug_http_server_set_status) and
// "favicon.ico". Every request runs on a thread "http_cli" of its own. Until
// its login has passed it counts among the daemon's connections before the
// login (dbg_admit.h: a share per client, places kept for root and the
// configuration's owner; a connection over its client's share is closed at
// accept), and its head must have arrived within 3 s of the accept.
//
// Safety: with user and passwd set, Basic authentication (realm "kexor")
// on every route but the icon, for loopback peers too. Without them
// (protected mode, dbg_auth.h) a peer on another address is closed at
// accept, a loopback peer whose socket is neither the super-user's nor the
// daemon's user's is answered 403 on every route, and a Host header that
// does not name a loopback host is answered 403 (DNS rebinding). Every
// route but the page and the icon needs the query key "token", a random
// text made at each start and shown in the page, else 403. A console bound
// beyond loopback logs one warning that its login and commands cross the
// network in plain text.
#pragma once

struct libpwd_ctx_t;
struct net_ctx_t;

struct debug_http_conf {
    libpwd_ctx_t* pwd;   // the user store for logins, may be NULL
    const char* title;   // the page's title
    const char* user;    // Basic credentials; both set to require them
    const char* passwd;
    const char* prompt;  // the console's prompt
};

// Copies the settings; 0.
int debug_http_server_set_conf(const debug_http_conf* conf);
// Replaces the login settings alone, also while the console runs (NULL
// texts count as empty); 0.
int debug_http_server_set_auth(libpwd_ctx_t* pwd, const char* user, const char* passwd);
// The application's status for the "status" route and the page's Memory
// tab: a function giving a JSON text (os_malloc; NULL answers "{}"); NULL
// (the default) answers "{}". Set before the start.
void debug_http_server_set_status(char* (*status_json)());
// Starts the console on the addresses (NULL or "": 127.0.0.1) and port: 0
// (also for port 0, which starts nothing), -1 on failure (logged).
int debug_http_server_init(const char* addrs, int port);
// The console without a listener (the page, the token, the log reader, the
// routes): 0, or -1 (logged). debug_http_server_init does this first.
int debug_http_server_prepare();
// Serves one request read from conn (left open for the caller) as if it
// came from the peer address text, past the check of the peer's account:
// the answer's status number, 0 when nothing was answered, -1 when the
// console is not prepared.
int debug_http_server_serve(net_ctx_t* conn, const char* peer);
// Closes the listener, stops the running requests and waits for them, and
// frees the server; 0.
int dbg_http_server_stop();
