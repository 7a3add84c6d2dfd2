// Which proxy a connection goes through, and the proxy file.
//
// A connection uses, in this order: an explicit proxy URL, a named entry of
// the proxy INI file (the file named by the environment variable
// KX_PROXY_FILE), or the environment's "http_proxy". The proxy file has one
// section per proxy with the keys proto ("http", "socks4", "socks5"), ip,
// port, user and pwd (the password's bytes as hexadecimal text). A file made
// here is created readable by its owner only.
//
// The functions keep no state and take no lock.
#pragma once

#include <cstddef>

struct pl_err_t;
struct str_vector_t;

// Protocol ids of proxy_conf_t.
enum : int {
    PROXY_NONE = 0,
    PROXY_HTTP = 1,
    PROXY_SOCKS4 = 2,
    PROXY_SOCKS5 = 3,
};

// One proxy.
struct proxy_conf_t {
    int id;               // PROXY_*; 0 means a direct connection
    char proto[32];       // the protocol name as read from the proxy file
    char ip[1024];        // host name or address of the proxy
    int port;
    char user[4096];      // empty: no authentication
    char password[4096];  // in clear text
};

// Environment variable that names the proxy file.
#define KX_PROXY_FILE_ENV "KX_PROXY_FILE"

// Fills out from the proxy URL, else the named entry of the proxy file, else
// "http_proxy" (an empty value counts as unset). 0 when a proxy applies, 1
// when none does (out unchanged), negative on failure (reason in errp).
int conf_proxy_get(const char* proxy_url, const char* proxy_name, proxy_conf_t* out, pl_err_t* errp);
// A proxy name as log lines and messages show it, into out (size bytes,
// cut to fit): the name as it is; but a name that holds an "@" is a login
// written in its place ("user:pw@host", "kxp://user:pw@host"), shown
// without its password: a URL with slashes through url_safe_fmt, any other
// with "***" up to its last "@" ("***@host"). Returns out.
char* conf_proxy_name_safe(const char* name, char* out, size_t size);
// What callers give conf_proxy_name_safe: a name of the URL's proxy= value
// (at most 255 characters) shown whole.
inline constexpr size_t PROXY_NAME_SHOWN = 512;
// 1 "http", 2 "socks4", 3 "socks5" (exact); -1 otherwise (-2 recorded).
int conf_proxy_2_id(const char* proto, pl_err_t* errp);
// Reads section name of file into out and writes the proxy as a URL text
// into url (PL_URL_MAX bytes; may be NULL). 0 or -1 (errp may be NULL).
int conf_proxy_load(const char* file, const char* name, proxy_conf_t* out, char* url, pl_err_t* errp);
// Writes p into section name of file, creating the file (mode 0600) and the
// section when missing. The save's result, or -1.
int conf_proxy_save(const char* file, const char* name, const proxy_conf_t* p);

// On the file named by KX_PROXY_FILE:
// the section names (free with str_vector_free), NULL when it cannot be loaded;
str_vector_t* conf_proxy_list();
// the name of the index-th section (from 1) into out (256 bytes), "" when
// there is none; 0, or -1 when there is none;
int conf_proxy_name_at(int index, char* out);
// an entry by name or index, without an error record; 0 or -1;
int conf_proxy_load_name(const char* name, char* url);
int conf_proxy_load_at(int index, char* url, proxy_conf_t* out);
// renames section old_name to new_name (when old_name is not empty and
// differs), then saves p under new_name.
int conf_proxy_rename_save(const char* old_name, const char* new_name, const proxy_conf_t* p);
