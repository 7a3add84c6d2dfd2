/*
 * Turns the address list of os_mac_list_sys into one host number, then into hex text and an MD5
 * digest. The text results live in thread-local buffers, so a thread's next call overwrites them,
 * and os_host_digest also refills the buffer of os_host_id_cstr. The whole-buffer socket transfers
 * share transfer_all, which tries to move bytes first and goes to wait_ready only when nothing
 * moved.
 */
#include "libpal/os/os_host.h"

#include <algorithm>
#include <climits>

#include "libpal/basic/os_time.h"
#include "libpal/basic/pl_alloc.h"
#include "libpal/hash/pl_md5.h"
#include "libpal/os/os_mac.h"
#include "libpal/os/posix/os_adapter.h"
#include "libpal/os/socket_select.h"
#include "libpal/string/str_safe.h"

namespace {

constexpr int kTimeout = -40;

// Waits for the mode until ready (> 0), failed (< 0) or timeout_ms passed
// (0); a wait cut short by a signal is resumed with the time left.
int wait_ready(os_socket_t sock, unsigned mode, int timeout_ms) {
    // The deadline is fixed once, so resumed waits share one limit: with 500 ms asked and 200 ms
    // gone, the next wait gets 300.
    const uint64_t deadline = timeout_ms < 0 ? 0 : os_time_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        int left = -1;
        if (timeout_ms >= 0) {
            const uint64_t now = os_time_ms();
            left = now >= deadline ? 0 : static_cast<int>(deadline - now);
        }
        const int r = os_socket_wait_impl(sock, mode, left);
        // A 0 with time left means a cut-short wait, so the loop goes round. With a negative limit
        // left stays -1, and a 0 never ends the loop.
        if (r != 0 || left == 0) return r;
    }
}

// The loop of the whole transfers: step moves bytes (> 0), nothing now (0)
// or fails (< 0).
template <typename Step>
int transfer_all(os_socket_t sock, size_t n, unsigned mode, int timeout_ms, Step step) {
    size_t done = 0;
    bool waited = false;  // waited since the last progress
    while (done < n) {
        // The cap keeps a count within the int that step returns; 3 GiB therefore takes at least
        // two steps.
        const int r = step(done, std::min<size_t>(n - done, INT_MAX));
        if (r > 0) {
            done += static_cast<size_t>(r);
            waited = false;
            continue;
        }
        if (r < 0 || waited) return 0;  // failure, or ready but nothing: the peer closed
        // Each stall gets the full limit again: with 1000 ms, a peer that sends one byte every 900
        // ms never times out.
        const int w = wait_ready(sock, mode, timeout_ms);
        if (w == 0) return kTimeout;
        if (w < 0) return 0;
        waited = true;
    }
    return 1;
}

}  // namespace

uint64_t os_host_id_get(int order) {
    pl_u64_array_t* list = os_mac_list_sys();
    if (!list) return 0;
    // With order 0 the list stays unsorted, so the result depends on the order in which the
    // directory yields the interfaces.
    if (order == 1 || order == 2) pl_u64_array_sort(list, order == 2);
    uint64_t id = 0;
    if (list->count > 0) id = list->data[0];
    pl_u64_array_free(list);
    return id;
}

uint64_t os_host_id() { return os_host_id_get(0); }
uint64_t os_host_id_asc() { return os_host_id_get(1); }
uint64_t os_host_id_desc() { return os_host_id_get(2); }

const char* os_host_id_cstr() {
    thread_local char buf[256];
    str_sprintf_s(buf, sizeof buf, "%llx", static_cast<unsigned long long>(os_host_id()));
    return buf;
}

const char* os_host_digest(const char* text) {
    thread_local char digest[33];
    digest[0] = '\0';
    char id_md5[33];
    pl_md5_str_hex(os_host_id_cstr(), id_md5);
    char* joined = nullptr;
    // The digest was set to an empty string beforehand, so this early return hands out valid text.
    if (os_asprintf(&joined, "%s\t%s", text ? text : "", id_md5) < 0 || !joined) return digest;
    pl_md5_str_hex(joined, digest);
    os_free(joined);
    return digest;
}

int os_get_active_ip(char* out, size_t size) { return os_adapter_get_active_ip(out, size); }

int os_socket_wait(os_socket_t sock, unsigned mode, int timeout_ms) {
    return os_socket_wait_impl(sock, mode, timeout_ms);
}

int os_socket_recv_all(os_socket_t sock, void* buf, size_t n, int timeout_ms) {
    auto* p = static_cast<char*>(buf);
    return transfer_all(sock, n, OS_SOCKET_WAIT_READ, timeout_ms,
                        [&](size_t done, size_t len) { return os_socket_recv(sock, p + done, len); });
}

int os_socket_send_all(os_socket_t sock, const void* data, size_t n, int timeout_ms) {
    const auto* p = static_cast<const char*>(data);
    return transfer_all(sock, n, OS_SOCKET_WAIT_WRITE, timeout_ms,
                        [&](size_t done, size_t len) { return os_socket_send(sock, p + done, len); });
}
