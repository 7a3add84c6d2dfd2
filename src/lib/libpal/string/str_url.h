// URLs: one parser that splits a device path, image name, server address or
// log destination into its parts, and the builders that write the parts back
// as text (the full text, the text without query, and the safe forms for log
// lines and messages).
//
// A text is either a plain path or a URL; the parser takes both and records
// the form in the protocol field:
//
//   text begins with (normalised)  protocol       authority  rest
//   "///"                          "name"         yes        after "///" (the host is a saved-session name)
//   "//?/"                         "epath"        no         after the four characters
//   "//./"                         "dpath"        no         after the four characters
//   "//"                           "unc"          yes        after "//"
//   holds "://"                    text before it yes        after "://"
//   anything else                  "file"         no         the whole text
//
// URL texts hold at most PL_URL_MAX - 1 characters. Functions that take an
// output without a size document the size they assume; every write stays
// within it. An output that is too small is logged (sizes only, never the
// text) and left empty.
//
// Logging a URL or a path that a client, a file or a peer gave: always
// through url_safe_fmt (no password, the values of the secret query keys
// replaced by "_"). When an "@" stands after the authority (a password with
// "/", "?" or "#" in it ends the authority early), both safe forms show "***"
// for everything between their prefix ("proto://", "//", "///") and the last
// "@" (for the host and port when the parser passed over that "@" with a
// "#" part: "kxp://u:12#pw@h/x" shows as "kxp://***/"). Both take every form a URL reaches a log in: blanks and quotes
// around it, backslashes for slashes, a scheme in any case, and the "//"
// squeezed to one "/" by a path normalisation ("kxp:/user:pw@host/p" is
// shown as "kxp:/user@host/p"); a URL inside a plain path ("/dir/kxp:/u:pw@h",
// as a path resolution makes it), or one without slashes whose user
// information holds a password ("kxp:u:pw@h"), shows "***" from its ":/"
// (":") to the path's last "@"; a user shows up to a percent-escaped ":"
// ("%3A"); a query value or item that holds a URL with user information,
// also percent-escaped or with an "&" in its password, is replaced by "_"
// (url_query_mask).
//
// Everything is reentrant: work areas live on the stack and the state in the
// caller's url_t, buffers and texts.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of URL text buffers (texts of at most 8191 characters).
inline constexpr size_t PL_URL_MAX = 8192;
// Size of a url_parse buffer that holds the parts of every URL text of at
// most PL_URL_MAX - 1 characters (the form words and terminators need a few
// bytes more than the text itself).
inline constexpr size_t PL_URL_PARSE_BUF = PL_URL_MAX + 16;
// Size of the output of url_get_host.
inline constexpr size_t PL_URL_HOST_MAX = 4096;

// The parsed URL. The texts are stored one after another in the caller's
// buffer (protocol, user, passwd, host, path, query, hash, each terminated);
// a part that the text does not have is an empty text. Nothing is
// allocated.
struct url_t {
    char* protocol;  // scheme as written (case kept) or the form word
    char* user;      // user name of the authority, "" when none
    char* passwd;    // password of the authority, "" when none
    char* host;      // host name or address without brackets, "" when none
    uint16_t port;   // 0 when none
    char* path;      // path
    char* query;     // query without the leading "?", "" when none
    char* hash;      // fragment without the leading "#", "" when none
    char* buf;       // the caller's buffer holding the texts above
    size_t size;     // its size as the caller gave it
};

// Protocol classes of url_get_proto_class.
enum : int {
    URL_CLASS_NONE = 0,    // anything else, or a text that does not parse
    URL_CLASS_FILE = 1,    // "file"
    URL_CLASS_TCP = 2,     // "tcp"
    URL_CLASS_UDP = 3,     // "udp"
    URL_CLASS_HTTP = 20,   // "http", "https"
    URL_CLASS_FTP = 21,    // "ftp", "ftps"
    URL_CLASS_NBD = 24,    // "nbd"
    URL_CLASS_EPATH = 100, // "epath"
    URL_CLASS_DPATH = 101, // "dpath"
    URL_CLASS_UNC = 102,   // "unc"
    URL_CLASS_NAME = 103,  // "name"
    URL_CLASS_DEV = 104,   // "dev", "net"
    URL_CLASS_KXP = 110,   // "kxp", "kxps"
};

// ---- parsing ------------------------------------------------------------------

// Clears every field, attaches buf (clearing its size bytes, and no more)
// and parses text into it. 0, or -1 (logged, every field an empty text)
// when:
//   - text holds PL_URL_MAX characters or more,
//   - the port is not a number or is above 65535,
//   - the parts do not fit size bytes (PL_URL_PARSE_BUF always suffices).
// A NULL url, buf or text, or a size of 0, is a checked assertion (-1).
//
// Forms with an authority ("name", "unc", schemes): the user information is
// taken only from the authority, the text before the first "/", "?" or "#"
// after the prefix, and ends at its last "@" (user before the first ":" of
// it, password after); an "@" in the path, query or fragment never changes
// the host. The host is the text in "[" "]" (brackets dropped) or runs up to
// a blank, control whitespace, backslash, "&", "/", ":" or "?". After ":" the
// text up to "/", "?", "#", a blank or the end is the port: decimal digits
// (none: "null str" warning and port 0), else the text is refused. The
// path runs from the next non-blank to "?", "#" or the end ("/" when empty);
// the query follows the next "?" (further "?" and blanks skipped) up to "#";
// the hash is the text after that "#". A "#" part without a query is
// dropped.
//
// Forms without an authority ("file", "epath", "dpath"): the path is the rest
// up to the first "?", the query everything after it (a "#" included).
int url_parse(url_t* url, char* buf, size_t size, const char* text);
// The parser behind url_parse, for a url_t whose buf and size are attached
// (the buffer must be cleared). 0 or -1 as url_parse.
int url_parser_imp(url_t* url, const char* text);

// In place: trims blanks and control whitespace at both ends, removes
// enclosing pairs of double or single quotes (repeatedly, trimming between),
// turns every backslash into "/" and trims again. Returns text.
char* url_str_normalize(char* text);

// ---- parts of a URL text ---------------------------------------------------------

// The protocol into out. 0, or -1 when the text does not parse or out is
// too small (out emptied).
int url_get_protocol(const char* text, char* out, size_t out_size);
// The protocol followed by "://..." ("file://..." when the text does not
// parse). Returns out.
char* url_get_protocol_prefix(const char* text, char* out, size_t out_size);
// The class code of the protocol, compared ignoring case (URL_CLASS_*).
int url_get_proto_class(const char* text);
// The host into out (PL_URL_HOST_MAX bytes). 0, or -1 when the text has no
// host, does not parse, or the host does not fit (out emptied).
int url_get_host(const char* text, char* out);
// The text without query and hash, as a path: the path field for "name" and
// the scheme forms; "//host/path" for "unc"; "//?/path" for "epath";
// "//./path" for "dpath"; the path (or "//host/path") for "file". An empty
// path gives an empty out. 0, or -1 when the text does not parse or out is
// too small (out emptied).
int url_get_path(const char* text, char* out, size_t out_size);
// The last component of url_get_path's result, pointing into out; out
// itself (empty) when that fails.
char* url_get_file_name(const char* text, char* out, size_t out_size);
// Splits a URL into the root that a session opens and the path under it:
//   "file": path = the path ("//host/path" with a host), root = "/";
//   "unc", "epath", "dpath": path = the whole text (url_to_str), root = "/";
//   others: path = the path field, root = the URL with an empty path.
// 0, or -1 when the text does not parse or an output is too small.
int url_split_root(const char* text, char* root, size_t root_size, char* path, size_t path_size);
// On the normalised text: "///name/rest" gives name and rest ("/rest" with
// keep_sep); "///name" gives rest "/" with keep_sep, else ""; any other text
// gives an empty name and the whole text as rest. 0, or -1 when the text
// is too long or an output is too small (outputs emptied).
int url_split_name(const char* text, char* name, size_t name_size, char* rest, size_t rest_size,
                   uint8_t keep_sep);
// The port; when 0: 80 for "http", 443 for "https" (ignoring case), else 0.
int url_get_port(const url_t* url);
// 1 when the normalised text holds no "://".
int url_is_plain_path(const char* text);
// 1 when the normalised text holds "://", begins with "/" or has ":" as its
// second character.
int url_is_absolute(const char* text);
// 1 when the name begins with a decimal digit followed by ":".
int url_is_vol_path(const char* name);
// Parses text into url over buf (PL_URL_MAX bytes); 1 when the text is
// given, parses and has a non-empty query, else 0.
int url_has_query_imp(const char* text, url_t* url, char* buf);
int url_has_query_part(const char* text);
// The query as a map (str_map_t, released with str_map_free): items split at
// "&", keys at "=", values percent-decoded. NULL when the text has no query.
struct str_map_t;
str_map_t* url_get_query_map(const char* text);
// 1 when the protocol is exactly one of "tcp|tcps|http|https|kxp|kxps|nbd".
int url_is_net(const url_t* url);
// 1 when the protocol is exactly one of "tcps|https|kxps".
int url_is_secure(const url_t* url);

// ---- building ---------------------------------------------------------------------

// The text of url by its protocol (compared exactly):
//   "file"  "//host/path" with a host, else the path
//   "epath" "//?/path"; "dpath" "//./path"
//   "unc"   "//host" and the path; "name" "///host" and the path
//   other   "proto://", "user:passwd@" (or "user@"), host, ":port" when not
//           0, the path; *scheme_form (when given) is set to 1
// With with_query, "?query" and "#hash" follow when not empty. A NULL field
// counts as empty. out is left empty when the text does not fit. Returns
// out.
char* url_build_imp(const url_t* url, char* out, size_t out_size, int* scheme_form, int with_query);
// url_build_imp with query and hash.
char* url_to_str(const url_t* url, char* out, size_t out_size);
// The text parsed and rebuilt without query and hash. 0, or -1 when it does
// not parse or out is too small.
int url_strip_query(const char* text, char* out, size_t out_size);
// The text without the secrets that a file keeping it must not hold, in
// place (url in a PL_URL_MAX-byte buffer): the query items that
// url_query_mask hides are removed (url_del_secret_query), then the
// password of the authority ("user:pw@" becomes "user@"; the text is then
// normalised as url_parse reads it). A text with neither stays as it is.
// 0; -1 with the text unchanged when it does not parse, or when an "@"
// after the authority leaves unclear where its user information ends (the
// texts whose safe forms show "***").
int url_del_secrets(char* url);
// Prints the non-empty fields on standard output as "protocol=%s\n",
// "user=%s\n", "host=%s\n", "port=%d\n" (port not 0), "path=%s\n",
// "query=%s\n" (secret values replaced by "_") and "hash=%s\n". The password
// is never printed.
void url_dump(const url_t* url);
// The shape of a URL for messages, into out (PL_URL_MAX bytes): "" for
// "file", "//" for "unc", "///" for "name", else "proto://"; the
// placeholders "user:pwd@" or "user@", "host", ":port"; the real path; "?"
// and the query (secret values replaced by "_"); "#hash" as a placeholder.
// A text that does not parse gives "url parser error", a NULL text "". A
// NULL out is a checked assertion (NULL). Returns out.
char* url_safe_hide_fmt(const char* text, char* out);
// The URL for log lines, into out (PL_URL_MAX bytes): "" for "file", "///"
// for "name", else "proto://" ("proto:/" for a squeezed URL, above); the
// user (up to a "%3A") and "@" when there is a user (never the password);
// the host; ":%d" with the port when not 0; the path; "?" and the query
// masked by url_query_mask; "#" and the hash. A text that does not parse gives
// "url parser error", a NULL text "". A result longer than the output is cut
// (after masking). A NULL out is a checked assertion (NULL). Returns out.
char* url_safe_fmt(const char* text, char* out);
// url_safe_fmt of a text into storage of its own, for one argument of a log
// line or message: url_safe_text(path).text.
struct url_safe_text {
    char text[PL_URL_MAX];
    explicit url_safe_text(const char* url) { url_safe_fmt(url, text); }
};

// "mem://%p_%zu": the name of an in-memory stream over size bytes at addr,
// into out (PL_URL_MAX bytes). Returns out.
char* url_mem_fmt(char* out, const void* addr, size_t size);
// Reads the address and size back from a "mem://%p_%zu" text. 0 when both
// were read, else -1.
int url_mem_scan(const char* text, void** addr, size_t* size);

// The text (in a buffer of PL_URL_MAX bytes) put in double (single) quotes
// in place when it holds a blank, a tab or ";" and does not begin with the
// quote. A text whose quoted form would not fit stays unchanged (logged).
// Returns text.
char* str_quote_dq_inplace(char* text);
char* str_quote_sq_inplace(char* text);
