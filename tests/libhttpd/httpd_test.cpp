// The embedded HTTP server over in-memory handles: request reading, path
// cleaning, query variables, dispatch, the answers and the template writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libhttpd/api.h"
#include "libnet/net_mcat.h"
#include "libpal/string/str_safe.h"
#include "support/log_capture.h"

namespace {

// A request over an in-memory stream holding raw.
httpd_request* request_of(const std::string& raw) {
    // The stream travels as a plain integer in nc.sock, and the NET_MEM_TYPE tag goes with it.
    // answer_of casts the same field back, so the two functions must agree on what it holds.
    net_mem_t* m = net_mem_new();
    net_ctx_t nc{};
    nc.type = NET_MEM_TYPE;
    nc.sock = reinterpret_cast<intptr_t>(m);
    net_mem_write(&nc, raw.data(), static_cast<int>(raw.size()));
    httpd_request* r = httpdAccpetConnection(0, nullptr);
    // The struct is copied into the request, so nc may end with this function while the stream it
    // names lives on.
    r->conn = nc;
    return r;
}

// What the server wrote back (the stream holds only the answer once it was read).
std::string answer_of(httpd_request* r) {
    auto* m = reinterpret_cast<net_mem_t*>(r->conn.sock);
    // A request that was never read, as in ForceAuthAndHeaders, starts from an empty stream whose
    // position is still 0, so its answer is returned by the line below.
    if (m->pos != 0) return "";  // nothing written since the request was read
    return std::string(reinterpret_cast<const char*>(m->buf.data), m->buf.len);
}

// The word "hello" in an answer is how the tests tell that a handler ran, so no error text may
// contain it.
int hello(httpd_server*, httpd_request* r) {
    httpdOutputText(r, "hello");
    return 0;
}

// The template covers four cases: title is set here, missing is set nowhere, x can come only from
// the query, and the last "$" has no name after it.
int page(httpd_server*, httpd_request* r) {
    httpdVarSetFirst(r, "title", "T<&>\"'");
    httpdOutputTemplate(r, "<title>$title</title>$missing $x $");
    return 0;
}

// Registered as the pre-check of "locked", where -1 keeps the real handler from running.
int refuse(httpd_server*, httpd_request*) { return -1; }

// Each test gets its own server with four handlers and talks to it through serve(). TearDown frees
// the server before the destructor ends the last request, so ending a request must not need the
// server.
class Httpd : public ::testing::Test {
protected:
    void SetUp() override {
        srv_ = httpdServerNew();
        ASSERT_NE(srv_, nullptr);
        ASSERT_EQ(httpdRegisterHandler(srv_, "/", "cmd", 0, nullptr, hello), 0);
        // The empty name with the flag 1 makes page the answer for the directory itself, as in
        // "GET /?title=...".
        ASSERT_EQ(httpdRegisterHandler(srv_, "/", "", 1, nullptr, page), 0);
        ASSERT_EQ(httpdRegisterHandler(srv_, "/a/b", "deep", 0, nullptr, hello), 0);
        // The handler behind the refusal is hello on purpose: were the refusal ignored, the answer
        // would not be empty.
        ASSERT_EQ(httpdRegisterHandler(srv_, "/", "locked", 0, refuse, hello), 0);
    }
    void TearDown() override { httpdServerFree(srv_); }

    // Reads and serves raw; the answer. The request is kept in last_ until the next call.
    std::string serve(const std::string& raw, int* read_result = nullptr) {
        // Anything a test took from last_, such as a variable's value, must not be used after the
        // next serve().
        if (last_) httpdRequestEnd(last_);
        last_ = request_of(raw);
        const int r = httpdReadRequest(srv_, last_);
        if (read_result) *read_result = r;
        // A request that failed to read is not dispatched, so whatever answer it has was written
        // by httpdReadRequest itself.
        if (r == 0) httpdProcessRequest(srv_, last_);
        return answer_of(last_);
    }
    // quiet_ is destroyed only after this body, so the log capture is still in place while the
    // last request ends.
    ~Httpd() override {
        if (last_) httpdRequestEnd(last_);
    }

    httpd_server* srv_ = nullptr;
    httpd_request* last_ = nullptr;
    LogCapture quiet_;
};

TEST(HttpdPath, SanitizeCases) {
    // For example, "/a//b/../cmd" loses its doubled slash, then ".." takes "b" away, which leaves
    // "/a/cmd". At the root ".." has nothing to take, and names such as ".b" or "..c" are ordinary
    // ones.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a//b/../cmd", "/a/cmd"}, {"/../b", "/b"},      {"/a/./b", "/a/b"},      {"///x", "/x"},
        {"/x/y/../../z", "/z"},     {"/a/..", "/a/.."}, {"/a/.b/..c", "/a/.b/..c"}, {"", ""},
    };
    for (const auto& c : cases) {
        char buf[HTTP_MAX_URL];
        // The path is cleaned in place, so it needs a writable copy of the literal.
        strcpy(buf, c.in);
        httpdSanitizePath(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST_F(Httpd, RequestLineHeadersAndQuery) {
    // The method is in lower case and still has to be read as GET.
    const std::string out = serve(
        "get /cmd?command=he%6Cp+me&x=1&x=2&flag&last HTTP/1.1\r\nHost: localhost:8\r\n"
        "Authorization: Basic dTpwOnE=\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
    EXPECT_EQ(last_->method, HTTP_GET);
    // The version is a small code: 2 for HTTP/1.1 and, in the next test, 1 for HTTP/1.0.
    EXPECT_EQ(last_->version, 2);
    EXPECT_STREQ(last_->path, "/cmd");
    // The query keeps its escapes; only the variables are decoded, so "he%6Cp+me" becomes "help
    // me" below.
    EXPECT_STREQ(last_->query, "command=he%6Cp+me&x=1&x=2&flag&last");
    EXPECT_STREQ(last_->host, "localhost:8");
    // The Base64 text decodes to the five bytes "u:p:q". The first colon splits it, so later ones
    // belong to the password.
    EXPECT_STREQ(last_->auth_user, "u");
    EXPECT_STREQ(last_->auth_password, "p:q");
    EXPECT_EQ(last_->auth_length, 5);
    EXPECT_EQ(last_->accepts_gzip, 1);
    ASSERT_NE(httpdVarGet(last_, "command"), nullptr);
    EXPECT_STREQ(httpdVarGet(last_, "command")->value, "help me");
    EXPECT_STREQ(httpdVarGet(last_, "x")->value, "1");
    // A repeated name keeps its values in a chain, in the order of the query.
    EXPECT_STREQ(httpdVarGet(last_, "x")->next_value->value, "2");
    ASSERT_NE(httpdVarGet(last_, "flag"), nullptr);  // followed by another pair
    EXPECT_EQ(httpdVarGet(last_, "last"), nullptr);  // the last pair without "="
    // The answer: status line, then the Server header; no length; the body.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 Output Follows\r\nServer: KEXOR Http Server\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\nContent-Type: text/html\r\n"), std::string::npos);
    // Without a length, the closing of the connection marks the end of the body.
    EXPECT_EQ(out.find("Content-Length"), std::string::npos);
    // Nine bytes are the four of the blank line and the five of "hello", so nothing follows the
    // body.
    EXPECT_EQ(out.substr(out.size() - 9), "\r\n\r\nhello");
}

TEST_F(Httpd, MethodsAndDispatch) {
    int rr = 0;
    // Another method: the error text and the method, no status line.
    EXPECT_EQ(serve("PUT /cmd HTTP/1.1\r\n\r\n", &rr), "\n<B>ERROR : Method Not Implemented</B>\n\nPUT");
    EXPECT_EQ(rr, -1);
    EXPECT_NE(serve("POST /cmd HTTP/1.0\r\n\r\n", &rr).find("hello"), std::string::npos);
    EXPECT_EQ(last_->version, 1);
    // Unknown directory after cleaning: 404.
    const std::string nf = serve("GET /a//b/../cmd HTTP/1.1\r\n\r\n");
    EXPECT_EQ(nf.rfind("HTTP/1.1 404 Not Found\n", 0), 0u) << nf;
    EXPECT_NE(nf.find("The request URL was not found!"), std::string::npos);
    EXPECT_NE(serve("GET /a/b/deep HTTP/1.1\r\n\r\n").find("hello"), std::string::npos);
    // No slash, nothing sent, a refusing pre-check: no answer at all.
    EXPECT_EQ(serve("GET cmd HTTP/1.1\r\n\r\n"), "");
    EXPECT_EQ(serve("", &rr), "");
    // An empty request reads as a success with an empty path, so it does reach
    // httpdProcessRequest, which stays silent.
    EXPECT_EQ(rr, 0);
    EXPECT_STREQ(last_->path, "");
    EXPECT_EQ(serve("GET /locked HTTP/1.1\r\n\r\n"), "");
}

// Bytes of 0x80 and above are data of their header line: they end nothing,
// so no second Host can hide behind one.
TEST_F(Httpd, HighBytesAreHeaderData) {
    int rr = -2;
    // A hex escape takes in every hex digit that follows. "\x80Host" works because "H" is not one;
    // a name starting with A to F would need a split literal.
    const std::string out = serve("GET /cmd HTTP/1.1\r\nHost: evil.example\r\nX-A: a\x80Host: localhost\r\n\r\n", &rr);
    EXPECT_EQ(rr, 0);
    EXPECT_STREQ(last_->host, "evil.example");
    EXPECT_NE(out.find("hello"), std::string::npos);
    // As a signed char 0xff is -1, the usual end mark, so the Host after it shows that reading
    // went on.
    serve("GET /cmd HTTP/1.1\r\nX-A: \xff\xfe\r\nHost: h1\r\n\r\n", &rr);
    EXPECT_EQ(rr, 0);
    EXPECT_STREQ(last_->host, "h1");
}

// Heads that break HTTP/1.1's syntax: 400, the handler never runs.
TEST_F(Httpd, MalformedHeadsGet400) {
    const struct {
        const char* what;
        // A std::string can hold the NUL case, whose length of 31 is given by hand because a plain
        // literal would end at the NUL. The overlong Host is 1013 + 23 = 1036 bytes; cut at 1023
        // it would end in ".localhost".
        std::string raw;
    } cases[] = {
        {"two Hosts", "GET /cmd HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"},
        {"two Hosts in other case", "GET /cmd HTTP/1.1\r\nHost: a\r\nhOST: a\r\n\r\n"},
        {"smuggled after a high byte",
         "GET /cmd HTTP/1.1\r\nHost: evil.example\r\nX-A: a\x80\nHost: localhost\r\n\r\n"},
        {"bare CR in a header", "GET /cmd HTTP/1.1\r\nX-A: a\rHost: localhost\r\n\r\n"},
        {"bare CR ends the head", "GET /cmd HTTP/1.1\r\nHost: a\r\r\n\r\n"},
        {"bare CR in the request line", "GET /cmd\r HTTP/1.1\r\n\r\n"},
        {"NUL in a header", std::string("GET /cmd HTTP/1.1\r\nX-A: a\0b\r\n\r\n", 31)},
        {"no colon", "GET /cmd HTTP/1.1\r\nHost localhost\r\n\r\n"},
        {"blank before the colon", "GET /cmd HTTP/1.1\r\nHost : localhost\r\n\r\n"},
        {"tab before the colon", "GET /cmd HTTP/1.1\r\nHost\t: localhost\r\n\r\n"},
        {"empty name", "GET /cmd HTTP/1.1\r\n: x\r\n\r\n"},
        {"high byte in a name", "GET /cmd HTTP/1.1\r\nX\x80Y: 1\r\n\r\n"},
        {"fold", "GET /cmd HTTP/1.1\r\nX-A: a\r\n Host: localhost\r\n\r\n"},
        {"tab fold", "GET /cmd HTTP/1.1\r\nHost: a\r\n\tb\r\n\r\n"},
        {"blank line start after the request line", "GET /cmd HTTP/1.1\r\n Host: a\r\n\r\n"},
        {"Host with a path", "GET /cmd HTTP/1.1\r\nHost: localhost/x\r\n\r\n"},
        {"Host with user info", "GET /cmd HTTP/1.1\r\nHost: evil@localhost\r\n\r\n"},
        {"Host with a blank", "GET /cmd HTTP/1.1\r\nHost: local host\r\n\r\n"},
        {"Host with a bad port", "GET /cmd HTTP/1.1\r\nHost: localhost:8x\r\n\r\n"},
        {"Host with two ports", "GET /cmd HTTP/1.1\r\nHost: localhost:1:2\r\n\r\n"},
        {"Host with a high byte", "GET /cmd HTTP/1.1\r\nHost: local\xc3\xa9\r\n\r\n"},
        {"Host with a bad escape", "GET /cmd HTTP/1.1\r\nHost: a%4\r\n\r\n"},
        {"Host with an unclosed literal", "GET /cmd HTTP/1.1\r\nHost: [::1\r\n\r\n"},
        {"Host with a bad literal", "GET /cmd HTTP/1.1\r\nHost: [localhost]\r\n\r\n"},
        {"Host with a zone", "GET /cmd HTTP/1.1\r\nHost: [fe80::1%25eth0]\r\n\r\n"},
        {"Host too long", "GET /cmd HTTP/1.1\r\nHost: " + std::string(1013, 'x') + ".localhost.evil.example\r\n\r\n"},
        {"line too long", "GET /cmd HTTP/1.1\r\nX-A: " + std::string(HTTP_MAX_LINE, 'x') + "Host: localhost\r\n\r\n"},
    };
    for (const auto& c : cases) {
        // Starting from 0, the success value, the -1 expected below can only come from the read.
        int rr = 0;
        const std::string out = serve(c.raw, &rr);
        EXPECT_EQ(rr, -1) << c.what;
        EXPECT_EQ(out.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.what << "\n" << out;
        EXPECT_EQ(out.find("hello"), std::string::npos) << c.what;
        EXPECT_EQ(last_->response_code, 400) << c.what;
    }
}

// What HTTP/1.1 allows is still taken: bare LF line ends, blanks around a
// value, any case of a name, the forms of a Host.
TEST_F(Httpd, WellFormedHeadsAreServed) {
    const struct {
        std::string raw;
        // nullptr stands for the host of 1023 "h", the longest one the test expects to be taken.
        const char* host;
    } cases[] = {
        {"GET /cmd HTTP/1.1\nHost: localhost\n\n", "localhost"},
        {"GET /cmd HTTP/1.1\r\nhost:localhost:6680\r\n\r\n", "localhost:6680"},
        {"GET /cmd HTTP/1.1\r\nHOST: \t127.0.0.1 \t\r\n\r\n", "127.0.0.1"},
        {"GET /cmd HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "[::1]:80"},
        {"GET /cmd HTTP/1.1\r\nHost: [v1.x:y]\r\n\r\n", "[v1.x:y]"},
        {"GET /cmd HTTP/1.1\r\nHost: a-b_c~d.%41!$&'()*+,;=\r\n\r\n", "a-b_c~d.%41!$&'()*+,;="},
        {"GET /cmd HTTP/1.1\r\nHost: localhost:\r\n\r\n", "localhost:"},
        {"GET /cmd HTTP/1.1\r\nHost:\r\n\r\n", ""},
        {"GET /cmd HTTP/1.0\r\nX-Odd: \x01\x7f\x80\xff\r\n\r\n", ""},
        {"GET /cmd HTTP/1.1\r\nHost: " + std::string(1023, 'h') + "\r\n\r\n", nullptr},
    };
    for (const auto& c : cases) {
        int rr = -2;
        const std::string out = serve(c.raw, &rr);
        EXPECT_EQ(rr, 0) << c.raw;
        // Comparing with a std::string compares the text, not pointers.
        EXPECT_EQ(last_->host, std::string(c.host ? c.host : std::string(1023, 'h'))) << c.raw;
        EXPECT_NE(out.find("hello"), std::string::npos) << c.raw;
    }
}

TEST_F(Httpd, TemplateEscapesValuesAndQueryLoses) {
    const std::string out = serve("GET /?title=<script>x</script>&x=<b> HTTP/1.1\r\n\r\n");
    // The 4 skips the blank line that ends the headers.
    const std::string body = out.substr(out.find("\r\n\r\n") + 4);
    // The title set by the handler wins over the one in the query. Values are escaped on output,
    // while an unknown name and a lone "$" stay as written.
    EXPECT_EQ(body, "<title>T&lt;&amp;&gt;&quot;&#39;</title>$missing &lt;b&gt; $");
}

TEST_F(Httpd, ForceAuthAndHeaders) {
    serve("GET /cmd HTTP/1.1\r\n\r\n");
    // This request is not kept in last_, so the test has to end it itself.
    httpd_request* r = request_of("");
    httpdForceAuth(r, "kexor");
    const std::string out = answer_of(r);
    EXPECT_EQ(out.rfind("HTTP/1.1 401 Please Authenticate\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("WWW-Authenticate: Basic realm=\"kexor\"\n"), std::string::npos);
    EXPECT_EQ(r->response_code, 401);
    httpdRequestEnd(r);
    // Header lines stop at 1022 bytes.
    r = request_of("");
    str_safecopy(r->headers, sizeof r->headers, "");
    // Each line has 27 bytes, so 100 of them ask for 2700, well past the limit checked below.
    for (int i = 0; i < 100; i++) httpdHeaderAdd(r, "X-Long-Header: 0123456789\r\n");
    EXPECT_LE(strlen(r->headers), 1023u);
    httpdRequestEnd(r);
}

}  // namespace
