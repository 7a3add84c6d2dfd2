// A small HTTP/1.x server for the web console: one request per connection,
// read from a net handle, dispatched through a content tree of handler
// entries, answered through output functions that write the status line and
// the headers on first use, then the connection closes.
//
// Listening and accepting belong to the caller (a listener set); the caller
// makes a request object for each accepted socket and runs it on a thread
// of its own. The content tree is built before the listener starts and only
// read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "libnet/libnet.h"
#include "libpal/os/posix/os_socket.h"

struct httpd_server;
struct httpd_request;

// A handler entry's function and its optional pre-check (a negative result
// of the pre-check ends the request without an answer).
typedef int (*httpd_handler_fn)(httpd_server* server, httpd_request* request);

// Entry kinds; the server registers and serves kind 2 only.
enum : int {
    HTTP_FILE = 1,
    HTTP_FUNCTION = 2,
    HTTP_STATIC = 4,
    HTTP_WILDCARD = 5,
    HTTP_C_WILDCARD = 6,
};

// Request methods.
enum : int {
    HTTP_GET = 1,
    HTTP_POST = 2,
};

inline constexpr size_t HTTP_MAX_URL = 1024;
inline constexpr size_t HTTP_MAX_AUTH = 128;
inline constexpr size_t HTTP_READ_BUF_LEN = 4096;
inline constexpr size_t HTTP_MAX_LINE = 65535;
// Bytes of a built template text.
inline constexpr size_t HTTP_TEMPLATE_SIZE = 65536;
// Read time-out of a request's connection for each chunk's first byte.
inline constexpr int HTTP_READ_TIMEOUT_MS = 2000;

struct httpd_var {
    char* name;
    char* value;
    httpd_var* next_value;     // the next value of the same name
    httpd_var* next_variable;  // the next name
};

struct httpd_content {
    char* name;
    int type;  // HTTP_FUNCTION
    int index_flag;
    httpd_handler_fn function;
    httpd_handler_fn precheck;
    httpd_content* next;
};

struct httpd_dir {
    char* name;
    httpd_dir* children;
    httpd_dir* next;
    httpd_content* entries;
};

struct httpd_server {
    httpd_dir* content;  // the root, named ""
    time_t start_time;
};

struct httpd_request {
    net_ctx_t conn;  // the accepted socket
    char client_addr[80];
    int method;        // HTTP_GET or HTTP_POST
    int version;       // 1 for "HTTP/1.0", else 2
    int accepts_gzip;  // "Accept-Encoding: gzip"
    char path[HTTP_MAX_URL];
    char query[HTTP_MAX_URL];
    char host[HTTP_MAX_URL];
    int auth_length;  // length of the decoded Basic credentials, 0: none sent
    char auth_user[HTTP_MAX_AUTH];
    char auth_password[HTTP_MAX_AUTH];
    int bytes_sent;
    int headers_sent;
    int response_code;  // the number of the status text, for the caller's log
    char headers[1024];
    char status[1024];
    char content_type[1024];
    httpd_var* variables;
    httpd_content* entry;  // the entry the dispatcher chose
    uint64_t deadline_ms;  // os_time_ms by which the request must have arrived; 0: none
    char read_buf[HTTP_READ_BUF_LEN + 1];
    int read_count;
    int read_pos;
};

// A server with an empty content tree, or NULL.
httpd_server* httpdServerNew();
// Frees the tree and the server (NULL-safe).
void httpdServerFree(httpd_server* server);
// Adds a kind 2 entry named name to the directory dir ("/" the root; missing
// directories are made), at the head of its entries. 0, or -1.
int httpdRegisterHandler(httpd_server* server, const char* dir, const char* name, int index_flag,
                         httpd_handler_fn precheck, httpd_handler_fn function);

// A zeroed request over the socket (read time-out HTTP_READ_TIMEOUT_MS), or
// NULL when memory runs out (the socket is left to the caller).
httpd_request* httpdAccpetConnection(os_socket_t sock, httpd_server* server);
// Reads the request line and headers: 0 (also when nothing came: the path
// stays empty), -1 for a method other than GET and POST (answered with the
// method error text) or for a head that breaks HTTP/1.1's syntax (answered
// 400): a line ends only at "\n" ("\r\n"), and a "\r" or NUL inside a line,
// a line longer than HTTP_MAX_LINE, a header line that begins with a blank
// (a fold), has no colon, or has blanks or other non-token bytes in its
// name, a second Host, or a Host that is not host[:port] are refused. Bytes
// of 0x80 and above are data of their line. A request without Host is
// taken (the host stays empty).
int httpdReadRequest(httpd_server* server, httpd_request* request);
// Finds the entry of the request's path and lets it answer; 404 when there
// is none; nothing for a path without "/".
void httpdProcessRequest(httpd_server* server, httpd_request* request);
// Frees the variables, closes the connection and frees the request.
void httpdRequestEnd(httpd_request* request);

// Adds a value under name (leading blanks and tabs of the name skipped): a
// further value of an existing name goes to the end of its values.
void httpdVarAdd(httpd_request* request, const char* name, const char* value);
// Makes value the first value of name, so that httpdVarGet finds it before
// any value added earlier (the query's).
void httpdVarSetFirst(httpd_request* request, const char* name, const char* value);
// The first variable of that name (its value is the first one added), or
// NULL.
httpd_var* httpdVarGet(httpd_request* request, const char* name);

// Replaces the status text (at most 1023 bytes; it carries its own "\r\n").
void httpdStatusSet(httpd_request* request, const char* text);
// Replaces the content type (at most 1023 bytes; it carries its own "\r\n").
void httpdContentTypeSet(httpd_request* request, const char* text);
// Appends a header line while the header text stays within 1022 bytes.
void httpdHeaderAdd(httpd_request* request, const char* text);
// Write a text, bytes, or a template text whose "$name" variables are
// replaced by their HTML-escaped values; the headers go first when they
// have not been sent.
void httpdOutputText(httpd_request* request, const char* text);
void httpdOutputRaw(httpd_request* request, const void* data, size_t len);
void httpdOutputTemplate(httpd_request* request, const char* text);
// Answers 401 with a Basic challenge of the realm.
void httpdForceAuth(httpd_request* request, const char* realm);
// Sends the status line and the headers now (nothing when already sent).
// Every answer carries "X-Frame-Options: DENY", "Content-Security-Policy:
// frame-ancestors 'none'" and "X-Content-Type-Options: nosniff" besides the
// request's own header lines.
void httpdHeadersSend(httpd_request* request);

// ---- parts of the request reading, for tests and the fuzz target ------------------

// Cleans a path in place: "//" to "/", "/./" to "/", "/../" removes the
// component before it.
void httpdSanitizePath(char* path);
// Parses a query text into variables.
void httpdQueryParse(httpd_request* request, const char* query);
