// The kxps servers a client knows: "kx_known_servers" in the client's
// configuration directory (beside "kx_client.ini"), the certificate each
// server showed at the client's first connection to it, as SSH clients keep
// their known hosts.
//
// One line per server: its host and port, a blank, and the SHA-256 of its
// certificate in the form openssl x509 -noout -fingerprint -sha256 prints
// ("AB:CD:...", colons and case free when edited by hand):
//   192.0.2.7:6686 3F:09:...:C2
//   [fd00::7]:6686 3F:09:...:C2
// A server is its address: an IP address in any spelling the resolver reads
// as a number (127.1, 2130706433, 0x7f.0.0.1, [::ffff:127.0.0.1]) is
// written in its one form (an IPv4-mapped IPv6 address as the IPv4
// address, IPv6 in brackets), a name in lowercase; a line is read the same
// way, so lines written with the host as a URL spelled it still match. A
// host longer than a DNS name (253 characters) is refused. Empty lines and
// lines beginning with "#" are kept as they are. A server whose certificate
// was replaced on purpose is trusted again once its line is removed.
//
// The file is read whole at each check, with no lock: it is only ever
// replaced whole (a new file of mode 0600, made with O_EXCL beside it,
// renamed over it). Adding a line takes "kx_known_servers.lock" beside it
// (flock, waited for 5 s at most) and reads the file again first, so that
// first connections at once, in one process or in several, each add their
// line and none is lost. The file and the lock are taken only when they are
// this user's own regular files that no other account may write, and never
// through a symbolic link (os_own_file.h).
#pragma once

#include <cstddef>

struct pl_err_t;

inline constexpr const char* KX_KNOWN_SERVERS = "kx_known_servers";

// Results of kx_known_server_check besides -1.
enum : int {
    KX_KNOWN_SAME = 0,   // the certificate is the one recorded
    KX_KNOWN_ADDED = 1,  // the server was unknown: its line is written now
};

// The file's path into buf: 0, or -1 when it does not fit. The
// configuration directory is chosen first when none is (kx_conf_init).
int kx_known_servers_path(char* buf, size_t size);

// The certificate digest sha256 of the kxps server host:port against the
// file: KX_KNOWN_SAME, KX_KNOWN_ADDED, or -1 with errp filled: -10 when
// another certificate is recorded (the message names the server, both
// fingerprints and the file to edit), -104 for a host with a blank or a
// control byte or longer than a DNS name, -38 when the file or the lock is
// a link or not this user's own (the message names the path and its
// owner), -40 when another process held the lock for the whole wait, -1
// when the file cannot be read or written or holds a line that is not a
// server and a fingerprint (the message names the file, the line and the
// reason). Nothing is trusted on a failure.
int kx_known_server_check(const char* host, int port, const unsigned char sha256[32], pl_err_t* errp);
