/*
 * Exercises the POSIX socket wrapper against the real kernel, with socat and ss as outside
 * partners and getsockopt or fcntl as an independent view of each handle. The small helpers turn a
 * handle back into its descriptor, open listeners on system-chosen ports and build connected
 * loopback pairs. The sockets are non-blocking, so the tests wait for readiness before they
 * accept, receive or finish a connect, and a plain 0 from a transfer has to be read together with
 * what came before it. Refused arguments are checked twice, by the return value and by the text of
 * the failed check in the captured log.
 */
#include "libpal/os/posix/os_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "libpal/os/posix/socket_test_util.h"
#include "libpal/os/socket_select.h"
#include "support/log_capture.h"
#include "support/peer_process.h"
#include "support/watchdog.h"

namespace {

// A handle is the descriptor plus one, so 0 can mean no socket while descriptor 0 still has a
// handle of its own: handle 4 is descriptor 3.
int fd_of(os_socket_t s) { return static_cast<int>(s - 1); }

// Asks the kernel directly, past the wrapper under test. A failed query gives -1, which none of
// the expected option values equals, so it shows up as a mismatch.
int int_opt(os_socket_t s, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd_of(s), level, name, &v, &len) == 0 ? v : -1;
}

bool nonblocking(os_socket_t s) { return (fcntl(fd_of(s), F_GETFL) & O_NONBLOCK) != 0; }
bool cloexec(os_socket_t s) { return (fcntl(fd_of(s), F_GETFD) & FD_CLOEXEC) != 0; }

using socket_test::addr_of;
using socket_test::Sock;

// A listening TCP socket on host with a port the system chose.
os_socket_t listener(const char* host, int family, uint16_t* port) {
    // Port 0 in the bind makes the system pick a free port, which is then read back with
    // os_socket_local. The port is written only on success, and the caller takes over the returned
    // handle.
    const os_socket_t s = os_socket_init(OS_SOCKET_TCP, family);
    if (!s) return 0;
    const os_ipaddr_t a = addr_of(host, 0);
    os_ipaddr_t local;
    if (!os_socket_bind(s, &a) || !os_socket_listen(s, 16) || !os_socket_local(s, &local)) {
        // No Sock holds the handle yet, so a failure after creation has to close the descriptor by
        // hand.
        close(fd_of(s));
        return 0;
    }
    *port = os_ipaddr_port(&local);
    return s;
}

// A connected loopback TCP pair: client end and accepted end.
bool tcp_pair(Sock* client, Sock* server) {
    uint16_t port = 0;
    Sock l(listener("127.0.0.1", 1, &port));
    if (!l.h) return false;
    client->h = os_socket_init(OS_SOCKET_TCP, 1);
    const os_ipaddr_t a = addr_of("127.0.0.1", port);
    int r = os_socket_connect(client->h, &a);
    // A first connect result of 0 means still in progress. Once the socket is writable a second
    // connect call reports the outcome, and 1 is the only result taken as connected.
    if (r == 0 && os_socket_wait_impl(client->h, OS_SOCKET_WAIT_WRITE, 2000) > 0) r = os_socket_connect(client->h, &a);
    if (r != 1) return false;
    // The listener is non-blocking too, so the pending connection is waited for before the accept.
    if (os_socket_wait_impl(l.h, OS_SOCKET_WAIT_READ, 2000) <= 0) return false;
    server->h = os_socket_accept(l.h, nullptr);
    return server->h != 0;
}

// Receives until n bytes arrived or 2 s passed.
std::string recv_n(os_socket_t s, size_t n) {
    std::string got;
    char buf[4096];
    // The 2000 ms limit applies to each wait, and 200 rounds bound the loop. An end of stream, an
    // error or a timeout returns what has arrived so far, so the caller's comparison shows the
    // shortfall. A read may also bring more than n bytes.
    for (int i = 0; i < 200 && got.size() < n; ++i) {
        if (os_socket_wait_impl(s, OS_SOCKET_WAIT_READ, 2000) <= 0) break;
        const int r = os_socket_recv(s, buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// The process id separates test runs going on at the same time, and the random number keeps a name
// from meeting one left by an earlier process with the same id.
std::string unique_name(const char* prefix) {
    std::random_device rd;
    return std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(rd());
}

}  // namespace

TEST(OsSocket, InitChoosesDomainTypeAndProtocol) {
    // The second byte of kind selects the socket type and the low byte the protocol: 0x101 is
    // stream with TCP, 0x202 is datagram with UDP. Families 0 and 1 both give IPv4, 2 gives IPv6
    // and 3 a local socket.
    struct Case {
        int kind, family;
        int domain, type, protocol;
    } const cases[] = {
        {0x101, 2, AF_INET6, SOCK_STREAM, IPPROTO_TCP},
        {0x202, 0, AF_INET, SOCK_DGRAM, IPPROTO_UDP},
        {0x101, 1, AF_INET, SOCK_STREAM, IPPROTO_TCP},
        {0x202, 2, AF_INET6, SOCK_DGRAM, IPPROTO_UDP},
        {0x101, 3, AF_UNIX, SOCK_STREAM, 0},  // the protocol byte is ignored
        {0x202, 3, AF_UNIX, SOCK_DGRAM, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.family));
        Sock s(os_socket_init(c.kind, c.family));
        ASSERT_NE(s.h, 0);
        EXPECT_EQ(int_opt(s.h, SOL_SOCKET, SO_DOMAIN), c.domain);
        EXPECT_EQ(int_opt(s.h, SOL_SOCKET, SO_TYPE), c.type);
        EXPECT_EQ(int_opt(s.h, SOL_SOCKET, SO_PROTOCOL), c.protocol);
        EXPECT_TRUE(nonblocking(s.h));
        EXPECT_TRUE(cloexec(s.h));
    }
}

TEST(OsSocket, InitRefusesBadKinds) {
    // A kind of 0 fails a check of its own. The others fail on one of their bytes: 0x100 has type
    // 1 but protocol byte 0, and 0x401 has protocol 1 but type byte 4.
    struct Case {
        int kind, family;
        const char* check;
    } const cases[] = {
        {0, 1, "expr[type]"},
        {0x100, 1, "expr[t >= 0 && p >= 0]"},  // no protocol
        {0x401, 1, "expr[t >= 0 && p >= 0]"},  // no such type
    };
    for (const auto& c : cases) {
        // A fresh capture for each case keeps the line logged by one case from satisfying the
        // next.
        LogCapture cap;
        EXPECT_EQ(os_socket_init(c.kind, c.family), 0);
        EXPECT_TRUE(cap.contains(c.check)) << cap.text();
    }
}

TEST(OsSocket, PairsOfEachType) {
    for (int kind : {0x101, 0x202}) {
        os_socket_t pair[2] = {0, 0};
        ASSERT_EQ(os_socket_pair(kind, pair), 1);
        Sock a(pair[0]), b(pair[1]);
        EXPECT_EQ(int_opt(a.h, SOL_SOCKET, SO_TYPE), kind == 0x101 ? SOCK_STREAM : SOCK_DGRAM);
        EXPECT_TRUE(nonblocking(a.h) && nonblocking(b.h));
        EXPECT_TRUE(cloexec(a.h) && cloexec(b.h));
        // One byte through the pair shows that the two ends are joined to each other, which the
        // option checks alone would not.
        EXPECT_EQ(os_socket_send(a.h, "k", 1), 1);
        char c = 0;
        EXPECT_EQ(os_socket_recv(b.h, &c, 1), 1);
        EXPECT_EQ(c, 'k');
    }
    LogCapture cap;
    // The 7s are there to be overwritten: a refused kind must leave 0 in the array, so that a
    // caller who ignores the result does not use stale handles.
    os_socket_t pair[2] = {7, 7};
    EXPECT_EQ(os_socket_pair(0x501, pair), 0);
    EXPECT_TRUE(cap.contains("expr[t >= 0]"));
    EXPECT_EQ(pair[0], 0);
    EXPECT_EQ(os_socket_pair(0, pair), 0);
    EXPECT_EQ(os_socket_pair(0x101, nullptr), 0);
    EXPECT_TRUE(cap.contains("expr[type && pair]"));
}

TEST(OsSocket, TransfersHaveThreeOutcomes) {
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(0x101, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    // Three different situations give 0 from a receive below: a zero size, no data yet, and a
    // closed peer. A caller can tell the last two apart by waiting first, since a readable socket
    // that then gives 0 has ended.
    char buf[16];
    EXPECT_EQ(os_socket_recv(b.h, buf, 0), 0);            // nothing asked
    EXPECT_EQ(os_socket_recv(b.h, buf, sizeof buf), 0);   // nothing there yet
    EXPECT_EQ(os_socket_send(a.h, "hello", 5), 5);
    EXPECT_EQ(os_socket_recv(b.h, buf, sizeof buf), 5);
    // The handle is released from its Sock first, because os_socket_exit closes it here and it
    // must not be closed a second time.
    EXPECT_EQ(os_socket_exit(a.release()), 1);
    EXPECT_EQ(os_socket_recv(b.h, buf, sizeof buf), 0);   // the peer closed
    // Writing to a closed connection fails with EPIPE instead of a signal.
    errno = 0;
    EXPECT_EQ(os_socket_send(b.h, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);

    LogCapture cap;
    EXPECT_EQ(os_socket_recv(0, buf, 1), -1);
    EXPECT_EQ(os_socket_send(b.h, nullptr, 1), -1);
    EXPECT_TRUE(cap.contains("expr[sock && data]"));
}

TEST(OsSocket, FullSendBufferGivesZero) {
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(0x101, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    const std::string chunk(65536, 'z');
    // Nothing reads from b, so the buffer fills and a send finally takes no bytes. Partial sends
    // keep the loop going, and the limit of 1000 rounds of 65536 bytes ends it if the buffer never
    // fills.
    int r = 1;
    for (int i = 0; i < 1000 && r > 0; ++i) r = os_socket_send(a.h, chunk.data(), chunk.size());
    EXPECT_EQ(r, 0);
    // With a timeout of 0 the wait only polls. It must agree with the send that there is no room.
    EXPECT_EQ(os_socket_wait_impl(a.h, OS_SOCKET_WAIT_WRITE, 0), 0);
}

TEST(OsSocket, TcpEchoThroughSocat) {
    Watchdog dog(20);
    struct Case {
        const char* host;
        int family;
        const char* peer_addr;  // socat address form
    } const cases[] = {{"127.0.0.1", 1, "TCP4:127.0.0.1:"}, {"::1", 2, "TCP6:[::1]:"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        uint16_t port = 0;
        Sock l(listener(c.host, c.family, &port));
        ASSERT_NE(l.h, 0);
        ASSERT_NE(port, 0);
        // An IPv6 listener must take IPv6 only, so that an IPv4 listener can share the same port
        // number.
        if (c.family == 2) {
            EXPECT_EQ(int_opt(l.h, IPPROTO_IPV6, IPV6_V6ONLY), 1);
        }
        // ss sees our listener.
        PeerProcess ss({"ss", "-ltnH"});
        const std::string where = c.family == 2 ? "[::1]:" + std::to_string(port) : std::string(c.host) + ":" + std::to_string(port);
        EXPECT_NE(ss.read_until(where + " ", 3000).find(where + " "), std::string::npos) << ss.output();

        // EXEC:cat ties the connection to the input and output of cat, so whatever is sent to the
        // peer comes back unchanged.
        PeerProcess peer({"socat", std::string(c.peer_addr) + std::to_string(port), "EXEC:cat"});
        ASSERT_TRUE(peer.started());
        // The accept does not block, so calling it before socat has connected would find nothing
        // to take.
        ASSERT_GT(os_socket_wait_impl(l.h, OS_SOCKET_WAIT_READ, 5000), 0);
        os_ipaddr_t from;
        Sock conn(os_socket_accept(l.h, &from));
        ASSERT_NE(conn.h, 0);
        EXPECT_TRUE(nonblocking(conn.h));
        EXPECT_TRUE(cloexec(conn.h));
        // The test does not ask for TCP_NODELAY anywhere; an accepted connection is expected to
        // have it on already.
        EXPECT_EQ(int_opt(conn.h, IPPROTO_TCP, TCP_NODELAY), 1);
        EXPECT_EQ(os_ipaddr_family(&from), c.family);
        // Only the IP part is compared, since this record has port 0 while socat connects from a
        // port the system gave it.
        const os_ipaddr_t host = addr_of(c.host, 0);
        EXPECT_TRUE(os_ipaddr_ip_is_equal(&from, &host));
        os_ipaddr_t peer_addr;
        ASSERT_EQ(os_socket_peer(conn.h, &peer_addr), 1);
        EXPECT_TRUE(os_ipaddr_is_equal(&peer_addr, &from));

        const std::string msg = "line one\nline two\n";
        ASSERT_EQ(os_socket_send(conn.h, msg.data(), msg.size()), static_cast<int>(msg.size()));
        EXPECT_EQ(recv_n(conn.h, msg.size()), msg);
        // Our end stops sending: cat ends, socat closes, the receive sees the end.
        EXPECT_EQ(os_socket_kill(conn.h, 1), 1);
        // The wait makes the following 0 meaningful: the socket is readable, so 0 is the end of
        // the stream and not a lack of data.
        ASSERT_GT(os_socket_wait_impl(conn.h, OS_SOCKET_WAIT_READ, 5000), 0);
        char buf[8];
        EXPECT_EQ(os_socket_recv(conn.h, buf, sizeof buf), 0);
        EXPECT_EQ(peer.wait(5000), 0);
    }
}

TEST(OsSocket, ConnectIsNonBlocking) {
    uint16_t port = 0;
    Sock l(listener("127.0.0.1", 1, &port));
    ASSERT_NE(l.h, 0);
    Sock c(os_socket_init(OS_SOCKET_TCP, 1));
    const os_ipaddr_t a = addr_of("127.0.0.1", port);
    int r = os_socket_connect(c.h, &a);
    // A loopback connect may finish at once or still be in progress, so both 1 and 0 are accepted
    // here and only an error stops the test.
    ASSERT_GE(r, 0);
    if (r == 0) {
        ASSERT_GT(os_socket_wait_impl(c.h, OS_SOCKET_WAIT_WRITE, 2000), 0);
        r = os_socket_connect(c.h, &a);
    }
    EXPECT_EQ(r, 1);
    // Repeating the call on a connected socket is a success and not an error, which is what lets
    // callers poll with connect itself.
    EXPECT_EQ(os_socket_connect(c.h, &a), 1);  // already connected

    LogCapture cap;
    // The record is cleared before use because an uninitialised one need not count as empty. The
    // refusal holds even though the socket is already connected.
    os_ipaddr_t empty;
    os_ipaddr_clear(&empty);
    EXPECT_EQ(os_socket_connect(c.h, &empty), -1);
    EXPECT_TRUE(cap.contains("expr[!os_ipaddr_is_empty(addr)]"));
    EXPECT_EQ(os_socket_connect(0, &a), -1);
    EXPECT_TRUE(cap.contains("expr[sock && addr]"));
}

TEST(OsSocket, UdpDatagramsBothWaysWithSocat) {
    Watchdog dog(20);
    // From socat to us: the sender's address comes back.
    Sock rx(os_socket_init(OS_SOCKET_UDP, 1));
    const os_ipaddr_t any = addr_of("127.0.0.1", 0);
    // The socket is bound before socat starts, so the datagram has somewhere to go. UDP would drop
    // it without a trace otherwise.
    ASSERT_EQ(os_socket_bind(rx.h, &any), 1);
    os_ipaddr_t local;
    ASSERT_EQ(os_socket_local(rx.h, &local), 1);
    const uint16_t port = os_ipaddr_port(&local);
    PeerProcess tx({"socat", "-u", "-", "UDP4-SENDTO:127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(tx.write("ping from socat"));
    // Closing the input gives socat the end of its data, so it can finish.
    tx.close_input();
    ASSERT_GT(os_socket_wait_impl(rx.h, OS_SOCKET_WAIT_READ, 5000), 0);
    char buf[256];
    os_ipaddr_t from;
    const int n = os_socket_urecv(rx.h, &from, buf, sizeof buf);
    // An error result is turned into length 0, because casting -1 to size_t would ask for an
    // enormous string.
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), "ping from socat");
    EXPECT_EQ(os_ipaddr_family(&from), 1);
    EXPECT_TRUE(os_ipaddr_ip_is_loopback(&from));
    EXPECT_NE(os_ipaddr_port(&from), 0);
    EXPECT_EQ(os_socket_urecv(rx.h, &from, buf, sizeof buf), 0);  // nothing more

    // From us to socat, vectored.
    uint16_t free_port = 0;
    {
        // The probe exists only to learn a free port number. Its scope ends before socat starts,
        // because socat has to bind the same port.
        Sock probe(os_socket_init(OS_SOCKET_UDP, 1));
        ASSERT_EQ(os_socket_bind(probe.h, &any), 1);
        ASSERT_EQ(os_socket_local(probe.h, &local), 1);
        free_port = os_ipaddr_port(&local);
    }
    PeerProcess sink({"socat", "-u", "UDP4-RECV:" + std::to_string(free_port), "-"});
    const os_ipaddr_t to = addr_of("127.0.0.1", free_port);
    // The bar marks the end of the message for read_until. The lengths in the list are written out
    // as 6 and 6 since the arrays also hold a terminating zero, which must not be sent.
    char part1[] = "hello ", part2[] = "socat|";
    const iovec list[2] = {{part1, 6}, {part2, 6}};
    // socat may not be listening yet: send until it prints the datagram.
    for (int i = 0; i < 100 && sink.read_until("|", 30).find('|') == std::string::npos; ++i)
        EXPECT_EQ(os_socket_usendv(rx.h, &to, list, 2), 12);
    // The loop may have sent the datagram several times before socat printed it, so the output is
    // searched for the message and not compared as a whole.
    EXPECT_NE(sink.output().find("hello socat|"), std::string::npos) << sink.output();
    // A zero size gives 0 and not an error, as with a plain receive of size 0.
    EXPECT_EQ(os_socket_usend(rx.h, &to, "x", 0), 0);
}

TEST(OsSocket, VectoredStreamTransfers) {
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(0x101, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    char p1[] = "abc", p2[] = "defg";
    const iovec out[2] = {{p1, 3}, {p2, 4}};
    EXPECT_EQ(os_socket_sendv(a.h, out, 2), 7);
    char r1[2], r2[8];
    // The receiving pieces are cut differently from the sending ones: the 7 bytes sent as 3 and 4
    // arrive as 2 in r1 and 5 in r2, which has room for 8.
    const iovec in[2] = {{r1, 2}, {r2, 8}};
    EXPECT_EQ(os_socket_recvv(b.h, in, 2), 7);
    EXPECT_EQ(std::string(r1, 2) + std::string(r2, 5), "abcdefg");
    EXPECT_EQ(os_socket_recvv(b.h, in, 2), 0);

    LogCapture cap;
    // An empty list is a caller's mistake and gives -1, unlike a zero byte count in a plain
    // receive, which gives 0.
    EXPECT_EQ(os_socket_recvv(b.h, in, 0), -1);
    EXPECT_TRUE(cap.contains("expr[sock && list && size]"));
    os_ipaddr_t empty;
    os_ipaddr_clear(&empty);
    EXPECT_EQ(os_socket_usendv(a.h, &empty, out, 2), -1);
    EXPECT_EQ(os_socket_usend(a.h, &empty, "x", 1), -1);
    EXPECT_TRUE(cap.contains("expr[!os_ipaddr_is_empty(addr)]"));
}

TEST(OsSocket, SenderWithoutAddressGivesEmptyRecord) {
    // A datagram pair has unnamed ends: the sender comes back empty.
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(0x202, pair), 1);
    Sock a(pair[0]), b(pair[1]);
    ASSERT_EQ(os_socket_send(a.h, "dg", 2), 2);
    // Starting from a real address proves that the receive itself empties the record.
    os_ipaddr_t from = addr_of("1.2.3.4", 5);
    char buf[8];
    EXPECT_EQ(os_socket_urecv(b.h, &from, buf, sizeof buf), 2);
    EXPECT_TRUE(os_ipaddr_is_empty(&from));
    ASSERT_EQ(os_socket_send(a.h, "v", 1), 1);
    const iovec in[1] = {{buf, sizeof buf}};
    // The first receive left the record empty, so it is filled again before the vectored call is
    // checked in the same way.
    from = addr_of("1.2.3.4", 5);
    EXPECT_EQ(os_socket_urecvv(b.h, &from, in, 1), 1);
    EXPECT_TRUE(os_ipaddr_is_empty(&from));
}

TEST(OsSocket, LocalSocketsByPathAndAbstractName) {
    Watchdog dog(20);
    // An abstract name is bound exactly: socat, which names it the same way, connects.
    const std::string name = unique_name("kx-sock-test-");
    os_ipaddr_t a;
    os_ipaddr_clear(&a);
    // The last argument of 1 asks for an abstract name. Such a name belongs to the kernel and not
    // to the file system, so nothing has to be removed afterwards.
    ASSERT_TRUE(os_ipaddr_unix_set_cstr(&a, name.c_str(), 1));
    Sock l(os_socket_init(OS_SOCKET_TCP, 3));
    ASSERT_EQ(os_socket_bind(l.h, &a), 1);
    ASSERT_EQ(os_socket_listen(l.h, 4), 1);
    os_ipaddr_t local;
    ASSERT_EQ(os_socket_local(l.h, &local), 1);
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&local, &a));
    EXPECT_TRUE(os_unixaddr_is_abstract(os_ipaddr_unix(&local)));

    PeerProcess peer({"socat", "ABSTRACT-CONNECT:" + name, "EXEC:cat"});
    ASSERT_GT(os_socket_wait_impl(l.h, OS_SOCKET_WAIT_READ, 5000), 0);
    // Filled with an IPv4 address on purpose: the accept must replace both the family and the
    // address, even for a client without a name.
    os_ipaddr_t from = addr_of("1.2.3.4", 5);
    Sock conn(os_socket_accept(l.h, &from));
    ASSERT_NE(conn.h, 0);
    EXPECT_EQ(os_ipaddr_family(&from), 3);  // the unnamed client end
    EXPECT_TRUE(os_ipaddr_is_empty(&from));
    ASSERT_EQ(os_socket_send(conn.h, "echo?", 5), 5);
    EXPECT_EQ(recv_n(conn.h, 5), "echo?");
    EXPECT_EQ(os_socket_kill(conn.h, 5), 1);
    EXPECT_EQ(peer.wait(5000), 0);

    // A path: our own client connects.
    const std::string path = "/tmp/" + unique_name("kx-sock-") + ".sock";
    os_ipaddr_t p;
    os_ipaddr_clear(&p);
    ASSERT_TRUE(os_ipaddr_set(&p, path.c_str(), 0, 3));
    Sock pl(os_socket_init(OS_SOCKET_TCP, 3));
    ASSERT_EQ(os_socket_bind(pl.h, &p), 1);
    ASSERT_EQ(os_socket_listen(pl.h, 4), 1);
    Sock pc(os_socket_init(OS_SOCKET_TCP, 3));
    // A local stream connect completes as soon as the listener's queue has room, so the first call
    // already gives 1 although nobody has accepted.
    EXPECT_EQ(os_socket_connect(pc.h, &p), 1);
    os_ipaddr_t got;
    ASSERT_EQ(os_socket_peer(pc.h, &got), 1);
    EXPECT_TRUE(os_ipaddr_ip_is_equal(&got, &p));
    // The socket file stays behind when the socket is closed, so it is removed explicitly.
    unlink(path.c_str());
}

TEST(OsSocket, KillAndExit) {
    Sock c, s;
    ASSERT_TRUE(tcp_pair(&c, &s));
    EXPECT_EQ(os_socket_kill(c.h, 5), 1);  // both directions
    char buf[4];
    EXPECT_EQ(os_socket_recv(c.h, buf, sizeof buf), 0);
    errno = 0;
    EXPECT_EQ(os_socket_send(c.h, "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);

    // A socket not (or no longer) connected needs no shutdown: 0, no line.
    LogCapture cap;
    Sock fresh(os_socket_init(OS_SOCKET_TCP, 1));
    // The result is 0 as for a real failure. The two are told apart by errno and by the absence of
    // a log line.
    EXPECT_EQ(os_socket_kill(fresh.h, 0), 0);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_FALSE(cap.contains("kill: 0x")) << cap.text();
    // Any other failure is logged: a descriptor that is no socket.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Adding one builds a handle from the raw pipe descriptor, the reverse of fd_of.
    EXPECT_EQ(os_socket_kill(static_cast<os_socket_t>(fds[0] + 1), 0), 0);
    EXPECT_TRUE(cap.contains("kill: 0x")) << cap.text();
    EXPECT_TRUE(cap.contains("failed, eno: " + std::to_string(ENOTSOCK) + " error: ")) << cap.text();
    close(fds[0]);
    close(fds[1]);

    const os_socket_t h = s.release();
    EXPECT_EQ(os_socket_exit(h), 1);
    // The handle's number is kept after the close so that the descriptor behind it can be probed;
    // F_GETFD fails on one that is no longer open.
    EXPECT_EQ(fcntl(fd_of(h), F_GETFD), -1);
    // A second close reaches the system and fails with EBADF. This depends on no new descriptor
    // being opened in between, since the system hands out the lowest free number again.
    EXPECT_EQ(os_socket_exit(h), 0);
    EXPECT_TRUE(cap.contains("close: 0x"));
    EXPECT_TRUE(cap.contains("failed, errno: " + std::to_string(EBADF)));
    EXPECT_EQ(os_socket_exit(0), 0);
    EXPECT_TRUE(cap.contains("expr[sock]"));
}

// The wait for a connection's end: data does not end it, the peer's close
// and our own shutdown do.
TEST(OsSocket, HangupWaitIgnoresData) {
    Sock c, s;
    ASSERT_TRUE(tcp_pair(&c, &s));
    EXPECT_EQ(os_socket_send(c.h, "guess", 5), 5);
    // Five bytes are waiting and the connection is open, so the wait has to run out its 50 ms and
    // give 0.
    EXPECT_EQ(os_socket_wait_hangup(s.h, 50), 0);
    EXPECT_EQ(os_socket_exit(c.release()), 1);
    // The five bytes are still unread, and the peer's close must end the wait all the same. The 30
    // s is only an upper limit.
    EXPECT_EQ(os_socket_wait_hangup(s.h, 30000), 1);

    Sock c2, s2;
    ASSERT_TRUE(tcp_pair(&c2, &s2));
    // The shutdown may come before the wait begins or while it is running, and both orders must
    // give 1. The thread uses s2 by reference, so it is joined before s2 goes away.
    std::thread stopper([&] { os_socket_kill(s2.h, 2); });
    EXPECT_EQ(os_socket_wait_hangup(s2.h, 30000), 1);
    stopper.join();
}

TEST(OsSocket, Controls) {
    Sock c, s;
    ASSERT_TRUE(tcp_pair(&c, &s));
    // 9 is neither of the two values a getter stores, so a getter that wrote nothing would be
    // noticed.
    uint8_t b = 9;
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_GET_BLOCK, &b), 1);
    EXPECT_EQ(b, 1);
    EXPECT_FALSE(nonblocking(c.h));
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_SET_BLOCK, 0x100), 1);  // low byte 0: non-blocking
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_GET_BLOCK, &b), 1);
    EXPECT_EQ(b, 0);

    int v = 0;
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, 65536), 1);
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, &v), 1);
    // Linux doubles the requested buffer size for its own bookkeeping, so 65536 usually reads back
    // as 131072. The getter is therefore compared with the kernel's own answer and not with the
    // value that was set.
    EXPECT_EQ(v, int_opt(c.h, SOL_SOCKET, SO_RCVBUF));
    EXPECT_GE(v, 65536);
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, 32768), 1);
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, &v), 1);
    EXPECT_EQ(v, int_opt(c.h, SOL_SOCKET, SO_SNDBUF));

    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_SET_TCP_NODELAY, 1), 1);
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_GET_TCP_NODELAY, &b), 1);
    EXPECT_EQ(b, 1);

    // The values differ from the usual Linux defaults (keepalive off, 7200 s, 75 s and 9 probes),
    // so a setter that did nothing would fail the comparison.
    struct Opt {
        unsigned long code;
        int value;
        int level, name;
    } const opts[] = {
        {OS_SOCKET_CTRL_SET_KEEPALIVE, 1, SOL_SOCKET, SO_KEEPALIVE},
        {OS_SOCKET_CTRL_SET_KEEPIDLE, 30, IPPROTO_TCP, TCP_KEEPIDLE},
        {OS_SOCKET_CTRL_SET_KEEPINTVL, 7, IPPROTO_TCP, TCP_KEEPINTVL},
        {OS_SOCKET_CTRL_SET_KEEPCNT, 4, IPPROTO_TCP, TCP_KEEPCNT},
    };
    for (const auto& o : opts) {
        EXPECT_EQ(os_socket_ctrl(c.h, o.code, o.value), 1) << o.code;
        EXPECT_EQ(int_opt(c.h, o.level, o.name), o.value) << o.code;
    }
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_SET_OPTION_4000, 1), 0);  // no such option here

    // Not TCP: the TCP option fails and reads back 0.
    Sock u(os_socket_init(OS_SOCKET_UDP, 1));
    // Reset to 9 to show that a failed getter still stores 0.
    b = 9;
    EXPECT_EQ(os_socket_ctrl(u.h, OS_SOCKET_CTRL_GET_TCP_NODELAY, &b), 0);
    EXPECT_EQ(b, 0);

    // Group membership: as the kernel answers the same request.
    Sock probe(os_socket_init(OS_SOCKET_UDP, 1));
    // Whether a group can be joined depends on the machine's routes and interfaces. A second
    // socket asks the kernel the same thing directly, and its answer, yes or no, becomes the
    // expected one.
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = htonl(0xEF010203);  // 239.1.2.3
    const int kernel = setsockopt(fd_of(probe.h), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0;
    EXPECT_EQ(os_socket_ctrl(u.h, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.1.2.3"), kernel);
    // An address with three parts must be refused whatever the network looks like.
    EXPECT_EQ(os_socket_ctrl(u.h, OS_SOCKET_CTRL_ADD_MEMBERSHIP, "239.1.2"), 0);

    LogCapture cap;
    EXPECT_EQ(os_socket_ctrl(c.h, 14UL, 0), 0);
    EXPECT_TRUE(cap.contains("unknown socket ctrl: 14"));
    // The cast gives the null the pointer type that a real call for this code passes.
    EXPECT_EQ(os_socket_ctrl(c.h, OS_SOCKET_CTRL_GET_BLOCK, static_cast<uint8_t*>(nullptr)), 0);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
    EXPECT_EQ(os_socket_ctrl(0, OS_SOCKET_CTRL_SET_BLOCK, 1), 0);
}

TEST(OsSocket, ReuseAndInitEnv) {
    Sock s(os_socket_init(OS_SOCKET_TCP, 1));
    os_socket_reuse_addr_port(s.h);
    EXPECT_EQ(int_opt(s.h, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_opt(s.h, SOL_SOCKET, SO_REUSEPORT), 1);

    // The SIGPIPE disposition belongs to the whole process, so the old one is saved before the
    // call and put back at the end for the tests that follow.
    struct sigaction old {};
    sigaction(SIGPIPE, nullptr, &old);
    EXPECT_EQ(os_socket_init_env(), 1);
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigaction(SIGPIPE, &old, nullptr);
}
