// Carries packets from the record layer's hook to a UDP socket that another thread opens.
// log_bsv_udp_open checks the URL, closes any earlier stream, starts bsvnet_main on a new link and
// sets the hook last, when the link is in place. log_bsv_udp_send then keeps or sends each packet
// according to the link's state. log_bsv_udp_close undoes this in the opposite order: hook, link,
// socket, thread handle. log_bsv_udp_init has to run before the other calls, since they read the
// pointers it clears.
#define LOG_TAG "bsv"

#include "liblog/logbsv.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "libbsv/bsv_log.h"
#include "libbsv/bsv_net.h"
#include "liblog/liblog.h"
#include "libpal/network/os_udp.h"
#include "libpal/os/posix/os_thread.h"
#include "libpal/string/str_hex_bin.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/url_query.h"

std::atomic<void (*)()> g_log_bsv_before_open{nullptr};

// The socket and the packet kept while it is being opened; shared by the
// sender and its opener thread, freed by the last of them.
struct log_bsv_link_t {
    // Guards the socket, the two flags and the kept packet; host and port are set before the
    // thread starts and only read afterwards.
    std::mutex lock;
    // One reference for the sender and one for the thread, counted before the thread exists.
    std::atomic<int> refs{2};
    std::string host;
    int port = LOG_BSV_DEFAULT_PORT;
    int udp = 0;           // os_udp handle, 0 = none
    bool opening = true;   // the opener thread has not finished
    bool closed = false;   // the sender let go: the thread closes what it opened
    std::vector<uint8_t> kept;
    uint32_t kept_level = 0;
};

namespace {

void link_unref(log_bsv_link_t* link) {
    // fetch_sub returns the count before the subtraction, so 1 marks the last holder: 2 leaves 1,
    // then 1 leaves 0 and deletes.
    if (link->refs.fetch_sub(1) == 1) delete link;
}

int bsvnet_main(void* arg) {
    auto* link = static_cast<log_bsv_link_t*>(arg);
    if (void (*before)() = g_log_bsv_before_open.load()) before();
    // Opened without the link's lock, so a sender can keep its packet or close meanwhile.
    const int udp = os_udp_open(link->host.c_str(), link->port);
    {
        // This scope has to end before link_unref, which may delete the mutex. Clearing opening
        // and sending the kept packet under one lock puts that packet ahead of later ones.
        std::lock_guard<std::mutex> guard(link->lock);
        link->opening = false;
        if (link->closed) {
            if (udp) os_udp_close(udp);
        } else {
            link->udp = udp;
            if (udp && !link->kept.empty()) os_udp_send(udp, link->kept.data(), link->kept.size());
        }
        link->kept.clear();
        link->kept.shrink_to_fit();
    }
    link_unref(link);
    return 0;
}

// Reads the 16-byte key of a "udps" URL from its query key "key".
bool udps_key(const char* url, uint8_t key[BSV_NET_KEY_LEN]) {
    char text[128];
    if (url_get_query(url, "key", "", text, sizeof text) != 0) return false;
    const size_t n = strlen(text);
    size_t count = 0;
    // The length is tested first: 32 digits must give exactly 16 bytes, so a shorter or longer key
    // is refused, not padded or cut.
    return n == 2 * BSV_NET_KEY_LEN && str_hex_to_bin(text, n, key, BSV_NET_KEY_LEN, &count) == 1 &&
           count == BSV_NET_KEY_LEN;
}

}  // namespace

bool log_bsv_url_usable(const char* url) {
    char buf[PL_URL_PARSE_BUF];
    url_t u;
    if (!url || url_parse(&u, buf, sizeof buf, url) != 0 || !u.host[0] || !strstr(url, "://")) return false;
    uint8_t key[BSV_NET_KEY_LEN];
    const bool udps = strcasecmp(u.protocol, "udps") == 0;
    const bool usable = strcasecmp(u.protocol, "udp") == 0 || (udps && udps_key(url, key));
    memset(key, 0, sizeof key);
    return usable;
}

void log_bsv_udp_init(log_bsv_udp_t* s) {
    if (!s) return;
    std::lock_guard<std::mutex> guard(s->lock);
    s->url[0] = '\0';
    s->host[0] = '\0';
    s->port = LOG_BSV_DEFAULT_PORT;
    s->opener = nullptr;
    s->link = nullptr;
}

int log_bsv_udp_open(log_bsv_udp_t* s, const char* url) {
    if (!s || !url) return -1;
    char safe[PL_URL_MAX];
    url_safe_fmt(url, safe);
    char buf[PL_URL_PARSE_BUF];
    url_t u;
    if (url_parse(&u, buf, sizeof buf, url) != 0) {
        log_debug("url_parser%s failed\n", safe);
        return -1;
    }
    const bool udps = strcasecmp(u.protocol, "udps") == 0;
    uint8_t key[BSV_NET_KEY_LEN];
    if (udps && !udps_key(url, key)) {
        log_error("bsvlog url %s: \"udps\" needs the query key \"key\" with %d hexadecimal digits\n", safe,
                  static_cast<int>(2 * BSV_NET_KEY_LEN));
        return -1;
    }
    // Reached only with a URL that passed its checks, so a bad one leaves the running stream as it
    // was.
    log_bsv_udp_close(s);
    if (udps) {
        bsv_net_set_key(key, sizeof key);
        bsv_net_set_udps(1);
    }
    memset(key, 0, sizeof key);

    auto* link = new (std::nothrow) log_bsv_link_t;
    if (!link) return -1;
    link->host = u.host;
    link->port = u.port ? u.port : LOG_BSV_DEFAULT_PORT;
    os_thread_t* opener = os_thread_init("bsvnet", bsvnet_main, link, 0);
    if (!opener) {
        // Nothing would open the socket.
        log_error("bsvnet thread start failed\n");
        // No thread holds the second reference, so the link is deleted directly; link_unref would
        // only lower the count to 1.
        delete link;
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(s->lock);
        str_safecopy_trunc(s->host, sizeof s->host, u.host);
        s->port = link->port;
        str_safecopy_trunc(s->url, sizeof s->url, safe);
        s->link = link;
        s->opener = opener;
    }
    bsv_set_net_hook(log_bsv_udp_send, s);
    return 0;
}

void log_bsv_udp_send(uint32_t level, const void* packet, size_t len, void* obj) {
    auto* s = static_cast<log_bsv_udp_t*>(obj);
    if (!s || !packet || len == 0) return;
    // Held through the send, so log_bsv_udp_close cannot detach the link or close its socket
    // halfway.
    std::lock_guard<std::mutex> guard(s->lock);
    log_bsv_link_t* link = s->link;
    if (!link) return;
    std::lock_guard<std::mutex> link_guard(link->lock);
    if (link->opening) {
        if (link->kept.empty()) {
            // Inside the logger's lock: a packet that finds no memory is
            // dropped, and nothing leaves the log call.
            const auto* p = static_cast<const uint8_t*>(packet);
            try {
                link->kept.assign(p, p + std::min(len, LOG_BSV_KEPT_MAX));
                link->kept_level = level;
            } catch (const std::bad_alloc&) {
                link->kept.clear();
            }
        }
        return;
    }
    if (link->udp) os_udp_send(link->udp, packet, len);
}

int log_bsv_udp_close(log_bsv_udp_t* s) {
    if (!s) return 0;
    bsv_clear_net_hook_if(s);
    log_bsv_link_t* link;
    os_thread_t* opener;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        link = s->link;
        opener = s->opener;
        s->link = nullptr;
        s->opener = nullptr;
        s->url[0] = '\0';
    }
    if (link) {
        {
            std::lock_guard<std::mutex> guard(link->lock);
            // If the thread is still opening, udp is 0 here and this flag makes the thread close
            // its socket; otherwise the socket is closed here.
            link->closed = true;
            if (link->udp) os_udp_close(link->udp);
            link->udp = 0;
        }
        link_unref(link);
    }
    if (opener) os_thread_release(opener);
    return 0;
}

const char* log_bsv_udp_get_url(log_bsv_udp_t* s) { return s ? s->url : ""; }
