// Portable error codes: the message table, errno from a code, and the text of
// errno values.
#include "libpal/basic/verr.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#define LOG_TAG "pal"
#include "liblog/liblog.h"
#include "libpal/os/posix/os_verr.h"
#include "libpal/string/str_safe.h"

namespace {

// A row pairs a code with a string literal. Literals live as long as the program, so verr2str can
// hand out the pointer itself: nothing is copied and the receiver must not free or change it.
struct verr_msg_t {
    // Doubles as the end mark for the scan in verr2str. A null text anywhere before the last row
    // would hide every row after it, so verr_table_sound rejects that at build time.
    const char* msg;
    // Cannot serve as the end mark, because 0 is a real code: both the "Success." row and the end
    // row carry it. Codes are matched with their sign, so 203 is found while -203 is not.
    int32_t code;
};

// Grouped by range: -1..-99 general, -100..-159 files, paths and disks,
// -200..-202 directory search (and the informational 203), -225..-234
// internal errors, -250..-258 device i/o, -300..-308 pipes, -350..-377
// semaphores and locks, -400..-467 network, -600..-619 executables and
// modules, -901/-902 accounts. Ended by a row whose text is NULL.
constexpr verr_msg_t g_verr_msgs[] = {
    {"Success.", 0},
    {"General failure - DON'T USE THIS!!!.", -1},
    {"Invalid parameter.", -2},
    {"Invalid magic or cookie.", -3},
    {"Invalid handle.", -4},
    {"Failed to lock the address range.", -5},
    {"Invalid memory pointer.", -6},
    {"Failed to patch the IDT.", -7},
    {"Memory allocation failed.", -8},
    {"Already loaded.", -9},
    {"Permission denied.", -10},
    {"Version mismatch.", -11},
    {"The request function is not implemented.", -12},
    {"Invalid flags was given.", -13},
    {"The request was aborted.", -14},
    {"Not equal.", -18},
    {"The specified path does not point at a symbolic link.", -19},
    {"Failed to allocate temporary memory.", -20},
    {"Invalid file mode mask (RTFMODE).", -21},
    {"Incorrect call order.", -22},
    {"There is no TLS (thread local storage) available for storing the current thread.", -23},
    {"Failed to set the TLS (thread local storage) entry which points to our thread structure.", -24},
    {"Not able to allocate contiguous memory.", -26},
    {"No memory available for page table or page directory.", -27},
    {"Already initialized.", -28},
    {"The specified thread is dead.", -29},
    {"The specified thread is not waitable.", -30},
    {"Pagetable not present.", -31},
    {"Invalid context. Typically an API was used by the wrong thread.", -32},
    {"The per process timer is busy.", -33},
    {"Address conflict.", -34},
    {"Unresolved (unknown) host platform error.", -35},
    {"Invalid function.", -36},
    {"Not supported.", -37},
    {"Access denied.", -38},
    {"Call interrupted.", -39},
    {"Timeout.", -40},
    {"Buffer too small to save result.", -41},
    {"Data size overflow.", -42},
    {"Max threads number reached.", -43},
    {"Max process number reached.", -44},
    {"The recipient process has refused the signal.", -45},
    {"A signal is already pending.", -46},
    {"The signal being posted is not correct.", -47},
    {"The state changed. This is a generic error message and needs a context to make sense.", -48},
    {"Error while parsing UUID string.", -49},
    {"The specified process was not found.", -50},
    {"The process specified to a non-block wait had not exited.", -51},
    {"Retry the operation.", -52},
    {"Generic parse error.", -53},
    {"Value out of range.", -54},
    {"A numeric conversion encountered a value which was too big for the target.", -55},
    {"The number begin converted (string) contained no digits.", -56},
    {"Encountered a '-' during conversion to an unsigned value.", -57},
    {"Error while characters translation (unicode and so).", -58},
    {"Encountered unicode code point which is reserved for use as endian indicator (0xffff or 0xfffe).", -59},
    {"Encountered unicode code point in the surrogate range (0xd800 to 0xdfff).", -60},
    {"A string claiming to be UTF-8 is incorrectly encoded.", -61},
    {"A string claiming to be in UTF-16 is incorrectly encoded.", -62},
    {"Encountered a unicode code point which cannot be represented as UTF-16.", -63},
    {"Got an out of memory condition trying to allocate a string.", -64},
    {"Got an out of memory condition trying to allocate a UTF-16 (/UCS-2) string.", -65},
    {"Get an out of memory condition trying to allocate a code point array.", -66},
    {"Can't free the memory because it's used in mapping.", -67},
    {"The timer can't be started because it's already active.", -68},
    {"The timer can't be stopped because it's already suspended.", -69},
    {"The operation was cancelled by the user (copy) or another thread (local ipc).", -70},
    {"Failed to initialize a memory object. Exactly what this means is OS specific.", -71},
    {"Out of memory condition when allocating memory with low physical backing.", -72},
    {"Out of memory condition when allocating physical memory (without mapping).", -73},
    {"The address (virtual or physical) is too big.", -74},
    {"Failed to map a memory object.", -75},
    {"Trailing characters.", -76},
    {"Trailing spaces.", -77},
    {"Generic not found error.", -78},
    {"Generic invalid state error.", -79},
    {"Generic out of resources error.", -80},
    {"No more handles available, too many open handles.", -81},
    {"Preemption is disabled. The requested operation can only be performed when preemption is enabled.", -82},
    {"End of string.", -83},
    {"A page count is out of range.", -84},
    {"Generic object destroyed status.", -85},
    {"Generic dangling objects status.", -86},
    {"Invalid Base64 encoding.", -87},
    {"Return instigated by a callback or similar.", -88},
    {"Authentication failure.", -89},
    {"Not a power of two.", -90},
    {"Status code, typically given as a parameter, that isn't supposed to be used.", -91},
    {"Concurrent access to the object is not allowed.", -92},
    {"The caller does not have a reference to the object. This status is used when two threads is caught sharing the same object reference.", -93},
    {"Generic no change error.", -95},
    {"Out of memory condition when allocating executable memory.", -96},
    {"The alignment is not supported.", -97},
    {"Duplicate something.", -98},
    {"Something is missing.", -99},
    {"Unresolved (unknown) file i/o error.", -100},
    {"File/Device open failed.", -101},
    {"File not found.", -102},
    {"Path not found.", -103},
    {"Invalid (malformed) file/path name.", -104},
    {"The object in question already exists.", -105},
    {"Too many open files.", -106},
    {"Seek error.", -107},
    {"Seek below file start.", -108},
    {"Trying to seek on device.", -109},
    {"Reached the end of the file.", -110},
    {"Generic file read error.", -111},
    {"Generic file write error.", -112},
    {"Write protect error.", -113},
    {"Sharing violation, file is being used by another process.", -114},
    {"Unable to lock a region of a file.", -115},
    {"File access error, another process has locked a portion of the file.", -116},
    {"File or directory can't be created.", -117},
    {"Directory can't be deleted.", -118},
    {"Can't move file to another disk.", -119},
    {"The filename or extension is too long.", -120},
    {"Media not present in drive.", -121},
    {"The type of media was not recognized. Not formatted?.", -122},
    {"Can't unlock - region was not locked.", -123},
    {"Unrecoverable error: lock was lost.", -124},
    {"Can't delete directory with files.", -125},
    {"A directory operation was attempted on a non-directory object.", -126},
    {"A non-directory operation was attempted on a directory object.", -127},
    {"Tried to grow a file beyond the limit imposed by the process or the filesystem.", -128},
    {"No pending request the aio context has to wait for completion.", -129},
    {"The request could not be canceled or prepared for another transfer because it is still in progress.", -130},
    {"The request could not be canceled because it already completed.", -131},
    {"The I/O context couldn't be destroyed because there are still pending requests.", -132},
    {"The requests couldn't be submitted because that would exceed the capacity of the context.", -133},
    {"The request was canceled.", -134},
    {"The request wasn't submitted so it can't be canceled.", -135},
    {"A request was not prepared and thus could not be submitted.", -136},
    {"Not all requests could be submitted due to resource shortage.", -137},
    {"Device or resource is busy.", -138},
    {"A file operation was attempted on a non-file object.", -139},
    {"A non-file operation was attempted on a file object.", -140},
    {"Unexpected filesystem object type.", -141},
    {"A path does not start with a root specification.", -142},
    {"A path is relative, expected an absolute path.", -143},
    {"A path is not relative (start with root), expected an relative path.", -144},
    {"Zero length path.", -145},
    {"There are not enough events available on the host to create the I/O context. This exact meaning is host platform dependent.", -146},
    {"Invalid file head data.", -147},
    {"Invalid file baby data.", -148},
    {"The specified file is read only.", -149},
    {"Unresolved (unknown) disk i/o error.", -150},
    {"Invalid drive number.", -151},
    {"Disk is full.", -152},
    {"Disk was changed.", -153},
    {"Drive is locked.", -154},
    {"The specified disk or diskette cannot be accessed.", -155},
    {"Too many symbolic links.", -156},
    {"The OS does not support setting the time stamps on a symbolic link.", -157},
    {"The OS does not support changing the owner of a symbolic link.", -158},
    {"Symbolic link not allowed.", -159},
    {"Unresolved (unknown) search error.", -200},
    {"No more files found.", -201},
    {"No more search handles available.", -202},
    {"RTDirReadEx() failed to retrieve the extra data which was requested.", 203},
    {"Internal error - this should never happen.", -225},
    {"Internal error no. 2.", -226},
    {"Internal error no. 3.", -227},
    {"Internal error no. 4.", -228},
    {"Internal error no. 5.", -229},
    {"Internal error: Unexpected status code.", -230},
    {"Internal error: Unexpected status code.", -231},
    {"Internal error: Unexpected status code.", -232},
    {"Internal error: Uninitialized status code. @remarks This is used by value elsewhere.", -233},
    {"Internal error: Supposedly unreachable default case in a switch.", -234},
    {"Device i/o error.", -250},
    {"Device i/o: Bad unit.", -251},
    {"Device i/o: Not ready.", -252},
    {"Device i/o: Bad command.", -253},
    {"Device i/o: CRC error.", -254},
    {"Device i/o: Bad length.", -255},
    {"Device i/o: Sector not found.", -256},
    {"Device i/o: General failure.", -257},
    {"Device i/o: No such device or address.", -258},
    {"Unresolved (unknown) pipe i/o error.", -300},
    {"Broken pipe.", -301},
    {"Bad pipe.", -302},
    {"Pipe is busy.", -303},
    {"No data in pipe.", -304},
    {"Pipe is not connected.", -305},
    {"More data available in pipe.", -306},
    {"Expected read pipe, got a write pipe instead.", -307},
    {"Expected write pipe, got a read pipe instead.", -308},
    {"Unresolved (unknown) semaphore error.", -350},
    {"Too many semaphores.", -351},
    {"Exclusive semaphore is owned by another process.", -352},
    {"The semaphore is set and cannot be closed.", -353},
    {"The semaphore cannot be set again.", -354},
    {"Attempt to release mutex not owned by caller.", -355},
    {"The semaphore has been opened too many times.", -356},
    {"The maximum posts for the event semaphore has been reached.", -357},
    {"The event semaphore has already been posted.", -358},
    {"The event semaphore has already been reset.", -359},
    {"The semaphore is in use.", -360},
    {"The previous ownership of this semaphore has ended.", -361},
    {"Failed to open semaphore by name - not found.", -362},
    {"Semaphore destroyed while waiting.", -363},
    {"Nested ownership requests are not permitted for this semaphore type.", -364},
    {"Deadlock detected.", -365},
    {"Ping-Pong listen or speak out of turn error.", -366},
    {"Tried to take a semaphore in a bad context.", -367},
    {"Wrong locking order detected.", -368},
    {"Wrong release order detected.", -369},
    {"Attempt to recursively enter a non-recursive lock.", -370},
    {"Invalid parameters passed to the lock validator.", -371},
    {"The lock validator detected a deadlock.", -372},
    {"The lock validator detected an existing deadlock. The deadlock was not caused by the current operation, but existed already.", -373},
    {"Not the lock owner according our records.", -374},
    {"An illegal lock upgrade was attempted.", -375},
    {"The thread is not a valid signaller of the event.", -376},
    {"Internal error in the lock validator or related components.", -377},
    {"Unresolved (unknown) network error.", -400},
    {"The network is busy or is out of resources.", -401},
    {"Net host name not found.", -402},
    {"Network path not found.", -403},
    {"General network printing error.", -404},
    {"The machine is not on the network.", -405},
    {"Name is not unique on the network.", -406},
    {"Operation in progress.", -436},
    {"Operation already in progress.", -437},
    {"Attempted socket operation with a non-socket handle. (This includes closed handles.).", -438},
    {"Destination address required.", -439},
    {"Message too long.", -440},
    {"Protocol wrong type for socket.", -441},
    {"Protocol not available.", -442},
    {"Protocol not supported.", -443},
    {"Socket type not supported.", -444},
    {"Operation not supported.", -445},
    {"Protocol family not supported.", -446},
    {"Address family not supported by protocol family.", -447},
    {"Address already in use.", -448},
    {"Can't assign requested address.", -449},
    {"Network is down.", -450},
    {"Network is unreachable.", -451},
    {"Network dropped connection on reset.", -452},
    {"Software caused connection abort.", -453},
    {"Connection reset by peer.", -454},
    {"No buffer space available.", -455},
    {"Socket is already connected.", -456},
    {"Socket is not connected.", -457},
    {"Can't send after socket shutdown.", -458},
    {"Too many references: can't splice.", -459},
    {"Too many references: can't splice.", -460},
    {"Connection refused.", -461},
    {"Host is down.", -464},
    {"No route to host.", -465},
    {"Protocol error.", -466},
    {"Incomplete packet was submitted by guest.", -467},
    {"Invalid executable signature.", -600},
    {"Bad executable or dir.", -608},
    {"Symbol (export) not found.", -609},
    {"Module not found.", -610},
    {"Code signing error.", -619},
    {"This indicates that the process does not have sufficient privileges to perform the operation.", -901},
    {"An account is restricted in a certain way.", -902},
    {nullptr, 0},
};

// Counts the message rows alone: the array has 260 elements, and taking off the end row leaves
// 259. The value is therefore also the index of the end row, which verr_table_sound relies on.
constexpr size_t kVerrRows = sizeof(g_verr_msgs) / sizeof(g_verr_msgs[0]) - 1;

// Runs only in the compiler, so the checks cost nothing at run time and a bad edit of the table
// stops the build. It returns false at the first broken rule without telling which row broke it.
consteval bool verr_table_sound() {
    // The last row must be the end mark, otherwise the scan in verr2str would run past the array.
    if (g_verr_msgs[kVerrRows].msg != nullptr) return false;
    // The end row stays out of this loop: its null text would fail the text check and its code 0
    // would clash with the "Success." row.
    for (size_t i = 0; i < kVerrRows; ++i) {
        // A string_view must not be built from a null pointer, so a null text in the middle of the
        // table is turned into an empty one, which the next check refuses.
        std::string_view m = g_verr_msgs[i].msg ? g_verr_msgs[i].msg : "";
        // The empty test has to come first, since back() on an empty view is undefined.
        if (m.empty() || m.back() != '.') return false;
        // Starting at i + 1 compares each pair of rows once and never a row with itself. For 259
        // rows that is 259 * 258 / 2 = 33411 comparisons, all done while compiling.
        for (size_t j = i + 1; j < kVerrRows; ++j)
            if (g_verr_msgs[i].code == g_verr_msgs[j].code) return false;
    }
    // Reached when the end mark is in place, each text passed and no two codes are equal. Unique
    // codes make the order of the rows irrelevant to what verr2str finds.
    return true;
}

// Adding or removing a message means changing this number too, so a row lost or doubled by
// accident in an edit does not go unnoticed.
static_assert(kVerrRows == 259, "the message table has 259 rows besides the end row");
// The consteval call yields a constant, which is what a static_assert needs as its condition.
static_assert(verr_table_sound(), "every code once, every message non-empty and ending in '.'");

// Room for the text that strerror_r has to build for a number it does not know, such as "Unknown
// error 4095". Messages of known numbers do not pass through this buffer.
constexpr size_t kErrnoTextSize = 256;

// True for the space and for codes 9 to 13 (tab, line feed, vertical tab, form feed, carriage
// return), whatever the locale. Bytes of 128 and above, as in UTF-8 text, are never blank: where
// char is signed they are negative and fail c >= 9, elsewhere they exceed 13.
bool is_blank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// "ok" for 0, else the C library's message (GNU strerror_r: a constant text,
// or the per-thread buffer for a number it does not know).
const char* errno_text(int eno) {
    // Answered before the C library is asked, because glibc would say "Success" for 0.
    if (eno == 0) return "ok";
    // One buffer per thread, so threads cannot overwrite each other's text. Within a thread, a
    // second call with an unknown number replaces the text of the first, so two such results must
    // not be used side by side without copying one.
    thread_local char buf[kErrnoTextSize];
    // The returned pointer is what counts, not buf, which stays untouched for a known number. The
    // call may itself change errno, which is why the functions built on this one save and restore
    // it.
    return strerror_r(eno, buf, sizeof(buf));
}

}  // namespace

// Scans the table from the top until the code matches or the null text is met. The result is never
// null: an unlisted code is logged and gets a fixed text, so the return value can go straight into
// a format string.
const char* verr2str(int code) {
    for (const verr_msg_t* row = g_verr_msgs; row->msg != nullptr; ++row) {
        if (row->code == code) return row->msg;
    }
    // The cast gives %x the unsigned argument it expects. An unlisted -15, for instance, is logged
    // as -15 (0xfffffff1).
    log_debug("Invalid errno=%d (0x%x)\n", code, static_cast<unsigned>(code));
    // Differs from every table text in having no final full stop.
    return "Invalid error code";
}

// Overwrites the thread's errno with whatever verr_2_posix makes of the code; the earlier value is
// lost, so anything still needing it must read it first.
void verr_set_errno(int code) {
    errno = verr_2_posix(code);
}

// A second name for verr_set_errno with the same effect; a change to the conversion there reaches
// both.
void verr_set_errno2(int code) {
    verr_set_errno(code);
}

// Gives the number that verr_set_errno would store, but leaves the assignment to errno out, for
// callers that want to pass the value on.
int os_verr_2_errno(int code) {
    return verr_2_posix(code);
}

// Writes the message for eno into the caller's buffer, trimmed of blanks at both ends, and returns
// that buffer. Unlike os_errno2cstr, the text belongs to the caller and survives later calls, but
// it is cut to fit.
char* os_errno_cstr(int eno, char* buf, size_t size) {
    // A null buffer or a size of 0 leaves nothing to write to; the pointer comes back as given, so
    // the result can be null. From here on size is at least 1 and size - 1 cannot wrap around.
    if (buf == nullptr || size == 0) return buf;
    // Kept so that a caller can format a message in the middle of error handling and still find
    // its own errno afterwards; each later return puts it back.
    const int saved = errno;
    if (eno == 0) {
        str_safecopy(buf, size, "ok");
        errno = saved;
        return buf;
    }
    // The GNU form may return a constant text and leave buf unwritten, so buf must not be read
    // before the pointer has been compared.
    const char* msg = strerror_r(eno, buf, size);
    if (msg != buf) {
        // Copies at most size - 1 bytes and cuts the rest silently. With size 4, "No such file or
        // directory" gives n = 3 and "No ", which the trimming below shortens to "No". A null msg
        // counts as empty.
        size_t n = msg ? strnlen(msg, size - 1) : 0;
        memmove(buf, msg, n);
        buf[n] = '\0';
    }
    // Ends the string on both paths, also when strerror_r wrote into buf itself, so the strlen
    // that follows stays inside the buffer.
    buf[size - 1] = '\0';

    // From here len is the index just past the last character kept and start the index of the
    // first; the two loops move them towards each other. In a text of blanks alone, start reaches
    // len and nothing is kept.
    size_t len = strlen(buf);
    size_t start = 0;
    while (start < len && is_blank(buf[start])) ++start;
    while (len > start && is_blank(buf[len - 1])) --len;
    // Source and target overlap, which memmove allows and memcpy does not. For "  abc " start is 2
    // and len drops from 6 to 5, so 3 bytes move to the front and the terminator goes to index 3.
    memmove(buf, buf + start, len - start);
    buf[len - start] = '\0';

    // Tested after the trimming, so a message of blanks alone also gets the numeric text. A buffer
    // of size 1 comes here too, since it holds nothing but the terminator.
    if (buf[0] == '\0')
        str_sprintf_s(buf, size, "unkown os_errno=%u (0x%x)", static_cast<unsigned>(eno),
                      static_cast<unsigned>(eno));
    // Comes last because the library and print calls above may have set errno.
    errno = saved;
    return buf;
}

// Describes the calling thread's current errno and leaves it as it was. The pointer is not to be
// freed; for an unknown number it refers to the per-thread buffer of errno_text and lasts until
// the next such lookup on this thread.
const char* os_last_errno_cstr() {
    // Read before anything else, since any call in between could replace the value to be
    // described.
    const int saved = errno;
    const char* text = errno_text(saved);
    errno = saved;
    return text;
}

// Reports errno as well, not one of the codes of the table above; those go through verr2str.
const char* os_last_error_cstr() {
    return os_last_errno_cstr();
}

// Same text and same lifetime as os_last_errno_cstr, to which it forwards.
const char* os_last_errno_cstr2() {
    return os_last_errno_cstr();
}

// Takes the number from the argument, so it also suits an error kept from earlier or returned by a
// call that does not set errno, as the pthread functions do. The text is neither trimmed nor
// replaced when blank, as os_errno_cstr would do.
const char* os_errno2cstr(int eno) {
    // Saved although errno is not the number described: the lookup may change it, and the caller's
    // value has to outlive the call.
    const int saved = errno;
    const char* text = errno_text(eno);
    errno = saved;
    return text;
}
