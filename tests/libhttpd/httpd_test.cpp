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
    net_mem_t* m = net_mem_new();
    net_ctx_t nc{};
    nc.type = NET_MEM_TYPE;
    nc.sock = reinterpret_cast<intptr_t>(m);
    net_mem_write(&nc, raw.data(), static_cast<int>(raw.size()));
    httpd_request* r = httpdAccpetConnection(0, nullptr);
    r->conn = nc;
    return r;
}

// What the server wrote back (the stream holds only the answer once it was read).
std::string answer_of(httpd_request* r) {
    auto* m = reinterpret_cast<net_mem_t*>(r->conn.sock);
    if (m->pos != 0) return "";  // nothing written since the request was read
    return std::string(reinterpret_cast<const char*>(m->buf.data), m->buf.len);
}

int hello(httpd_server*, httpd_request* r) {
    httpdOutputText(r, "hello");
    return 0;
}

int page(httpd_server*, httpd_request* r) {
    httpdVarSetFirst(r, "title", "T<&>\"'");
    httpdOutputTemplate(r, "<title>$title</title>$missing $x $");
    return 0;
}

int refuse(httpd_server*, httpd_request*) { return -1; }

class Httpd : public ::testing::Test {
protected:
    void SetUp() override {
        srv_ = httpdServerNew();
        ASSERT_NE(srv_, nullptr);
        ASSERT_EQ(httpdRegisterHandler(srv_, "/", "cmd", 0, nullptr, hello), 0);
        ASSERT_EQ(httpdRegisterHandler(srv_, "/", "", 1, nullptr, page), 0);
        ASSERT_EQ(httpdRegisterHandler(srv_, "/a/b", "deep", 0, nullptr, hello), 0);
        ASSERT_EQ(httpdRegisterHandler(srv_, "/", "locked", 0, refuse, hello), 0);
    }
    void TearDown() override { httpdServerFree(srv_); }

    // Reads and serves raw; the answer. The request is kept in last_ until the next call.
    std::string serve(const std::string& raw, int* read_result = nullptr) {
        if (last_) httpdRequestEnd(last_);
        last_ = request_of(raw);
        const int r = httpdReadRequest(srv_, last_);
        if (read_result) *read_result = r;
        if (r == 0) httpdProcessRequest(srv_, last_);
        return answer_of(last_);
    }
    ~Httpd() override {
        if (last_) httpdRequestEnd(last_);
    }

    httpd_server* srv_ = nullptr;
    httpd_request* last_ = nullptr;
    LogCapture quiet_;
};

TEST(HttpdPath, SanitizeCases) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a//b/../cmd", "/a/cmd"}, {"/../b", "/b"},      {"/a/./b", "/a/b"},      {"///x", "/x"},
        {"/x/y/../../z", "/z"},     {"/a/..", "/a/.."}, {"/a/.b/..c", "/a/.b/..c"}, {"", ""},
    };
    for (const auto& c : cases) {
        char buf[HTTP_MAX_URL];
        strcpy(buf, c.in);
        httpdSanitizePath(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST_F(Httpd, RequestLineHeadersAndQuery) {
    const std::string out = serve(
        "get /cmd?command=he%6Cp+me&x=1&x=2&flag&last HTTP/1.1\r\nHost: localhost:8\r\n"
        "Authorization: Basic dTpwOnE=\r\nAccept-Encoding: gzip, deflate\r\n\r\n");
    EXPECT_EQ(last_->method, HTTP_GET);
    EXPECT_EQ(last_->version, 2);
    EXPECT_STREQ(last_->path, "/cmd");
    EXPECT_STREQ(last_->query, "command=he%6Cp+me&x=1&x=2&flag&last");
    EXPECT_STREQ(last_->host, "localhost:8");
    EXPECT_STREQ(last_->auth_user, "u");
    EXPECT_STREQ(last_->auth_password, "p:q");
    EXPECT_EQ(last_->auth_length, 5);
    EXPECT_EQ(last_->accepts_gzip, 1);
    ASSERT_NE(httpdVarGet(last_, "command"), nullptr);
    EXPECT_STREQ(httpdVarGet(last_, "command")->value, "help me");
    EXPECT_STREQ(httpdVarGet(last_, "x")->value, "1");
    EXPECT_STREQ(httpdVarGet(last_, "x")->next_value->value, "2");
    ASSERT_NE(httpdVarGet(last_, "flag"), nullptr);  // followed by another pair
    EXPECT_EQ(httpdVarGet(last_, "last"), nullptr);  // the last pair without "="
    // The answer: status line, then the Server header; no length; the body.
    EXPECT_EQ(out.rfind("HTTP/1.1 200 Output Follows\r\nServer: KEXOR Http Server\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("Connection: close\r\nContent-Type: text/html\r\n"), std::string::npos);
    EXPECT_EQ(out.find("Content-Length"), std::string::npos);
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
    EXPECT_EQ(rr, 0);
    EXPECT_STREQ(last_->path, "");
    EXPECT_EQ(serve("GET /locked HTTP/1.1\r\n\r\n"), "");
}

TEST_F(Httpd, HighBytesSplitHeaderLines) {
    serve("GET /cmd HTTP/1.1\r\nX-A: a\x80Host: h1\r\n\r\n");
    EXPECT_STREQ(last_->host, "h1");
}

TEST_F(Httpd, TemplateEscapesValuesAndQueryLoses) {
    const std::string out = serve("GET /?title=<script>x</script>&x=<b> HTTP/1.1\r\n\r\n");
    const std::string body = out.substr(out.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, "<title>T&lt;&amp;&gt;&quot;&#39;</title>$missing &lt;b&gt; $");
}

TEST_F(Httpd, ForceAuthAndHeaders) {
    serve("GET /cmd HTTP/1.1\r\n\r\n");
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
    for (int i = 0; i < 100; i++) httpdHeaderAdd(r, "X-Long-Header: 0123456789\r\n");
    EXPECT_LE(strlen(r->headers), 1023u);
    httpdRequestEnd(r);
}

}  // namespace
