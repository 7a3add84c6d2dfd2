// Conversions between system error numbers and portable error codes. Error
// numbers are always named, never compared by value: their numbers are the C
// library's. Several error numbers share one code, so a round trip is lossy.
#include "libpal/os/posix/os_verr.h"

#include <cerrno>

#include "libpal/basic/pl_err.h"
#include "libpal/basic/verr.h"

#define LOG_TAG "pal"
#include "liblog/liblog.h"

// The numbers with a case of their own are the only ones translated; the mapping back lives in
// verr_2_posix and is kept by hand, so a code added here needs a case there too, or it comes back
// as EPERM with a warning. Where numbers share a code, that function picks one: EACCES gives -38,
// which returns as EPERM.
int os_verr_get(int eno) {
    switch (eno) {
    case 0: return 0;
    case EPERM: return -38;
    case ENOENT: return -102;
    case ESRCH: return -50;
    case EINTR: return -39;
    case EIO: return -250;
    case ENXIO: return -258;
    case E2BIG: return -42;
    case ENOEXEC: return -608;
    case EBADF: return -4;
    // Shares -50 with ESRCH, so a missing child comes back as ESRCH.
    case ECHILD: return -50;
    case EAGAIN: return -52;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two numbers differ: on Linux they are equal, and a second case with
    // the same value would not compile.
    case EWOULDBLOCK: return -52;
#endif
    case ENOMEM: return -8;
    case EACCES: return -38;
    case EFAULT: return -6;
    case EBUSY: return -138;
    case EEXIST: return -105;
    case EXDEV: return -119;
    case ENODEV: return -102;
    case ENOTDIR: return -103;
    case EISDIR: return -127;
    case EINVAL: return -2;
    case ENFILE: return -106;
    case EMFILE: return -106;
    case ENOTTY: return -36;
    case ETXTBSY: return -114;
    case EFBIG: return -128;
    case ENOSPC: return -152;
    case ESPIPE: return -109;
    case EROFS: return -113;
    case EPIPE: return -301;
    case EDOM: return -2;
    // Argument, domain and range errors all become -2 and return as EINVAL, so a caller that must
    // recognise ERANGE has to look at errno before converting.
    case ERANGE: return -2;
    case EDEADLK: return -365;
    case ENOLCK: return -115;
    case ENODATA: return -304;
    case ENONET: return -405;
    case EPROTO: return -466;
    case ENAMETOOLONG: return -120;
    case EOVERFLOW: return -42;
    case ENOTUNIQ: return -406;
    case EBADFD: return -4;
    case EILSEQ: return -58;
    case ENOSYS: return -12;
    case ELOOP: return -156;
    case ERESTART: return -39;
    case ENOTEMPTY: return -125;
    case ENOTSOCK: return -438;
    case EDESTADDRREQ: return -439;
    case EMSGSIZE: return -440;
    case EPROTOTYPE: return -441;
    case ENOPROTOOPT: return -442;
    case EPROTONOSUPPORT: return -443;
    case ESOCKTNOSUPPORT: return -444;
    // ENOTSUP has the same number on Linux and is covered here; a separate case for it would be a
    // duplicate label.
    case EOPNOTSUPP: return -37;
    case EPFNOSUPPORT: return -446;
    case EAFNOSUPPORT: return -447;
    case EADDRINUSE: return -448;
    case EADDRNOTAVAIL: return -449;
    case ENETDOWN: return -450;
    case ENETUNREACH: return -451;
    case ENETRESET: return -452;
    case ECONNABORTED: return -453;
    case ECONNRESET: return -454;
    case ENOBUFS: return -455;
    case EISCONN: return -456;
    case ENOTCONN: return -457;
    case ESHUTDOWN: return -458;
    case ETOOMANYREFS: return -459;
    case ETIMEDOUT: return -40;
    case ECONNREFUSED: return -461;
    case EHOSTDOWN: return -464;
    case EHOSTUNREACH: return -465;
    case EALREADY: return -437;
    case EINPROGRESS: return -436;
    case ECANCELED: return -14;
    case ENOMEDIUM: return -121;
    case EMEDIUMTYPE: return -122;
    // A used-up quota is reported like a full disk: -152 returns as ENOSPC.
    case EDQUOT: return -152;
    default:
        // Negative input ends here as well: a negated number such as -ENOENT matches no case, is
        // logged and gives -1.
        log_warn("unkown eno=%d\n", eno);
        return -1;
    }
}

int verr_2_posix(int verrno) {
    switch (verrno) {
    case 0: return 0;
    // Listed although the default gives the same result: -1 is what os_verr_get returns for an
    // unlisted number, and this case keeps the way back from logging a second warning.
    case -1: return EPERM;
    case -2: return EINVAL;
    case -4: return EBADF;
    case -6: return EFAULT;
    case -8: return ENOMEM;
    case -14: return ECANCELED;
    case -36: return ENOTTY;
    case -37: return EOPNOTSUPP;
    case -38: return EPERM;
    case -39: return EINTR;
    case -40: return ETIMEDOUT;
    case -42: return E2BIG;
    case -50: return ESRCH;
    case -52: return EAGAIN;
    case -58: return EILSEQ;
    // Accepted in this direction only: ECANCELED itself converts to -14. The same holds for -252
    // beside -258 (ENXIO) and -445 beside -37 (EOPNOTSUPP).
    case -70: return ECANCELED;
    case -102: return ENOENT;
    case -103: return ENOTDIR;
    case -105: return EEXIST;
    case -106: return EMFILE;
    case -109: return ESPIPE;
    case -113: return EROFS;
    case -114: return ETXTBSY;
    case -115: return ENOLCK;
    case -119: return EXDEV;
    case -120: return ENAMETOOLONG;
    case -121: return ENOMEDIUM;
    case -122: return EMEDIUMTYPE;
    case -125: return ENOTEMPTY;
    case -127: return EISDIR;
    case -128: return EFBIG;
    case -138: return EBUSY;
    case -152: return ENOSPC;
    case -156: return ELOOP;
    case -250: return EIO;
    case -252: return ENXIO;
    case -258: return ENXIO;
    case -301: return EPIPE;
    case -304: return ENODATA;
    case -365: return EDEADLK;
    case -405: return ENONET;
    case -406: return ENOTUNIQ;
    case -436: return EINPROGRESS;
    case -437: return EALREADY;
    case -438: return ENOTSOCK;
    case -439: return EDESTADDRREQ;
    case -440: return EMSGSIZE;
    case -441: return EPROTOTYPE;
    case -442: return ENOPROTOOPT;
    case -443: return EPROTONOSUPPORT;
    case -444: return ESOCKTNOSUPPORT;
    case -445: return EOPNOTSUPP;
    case -446: return EPFNOSUPPORT;
    case -447: return EAFNOSUPPORT;
    case -448: return EADDRINUSE;
    case -449: return EADDRNOTAVAIL;
    case -450: return ENETDOWN;
    case -451: return ENETUNREACH;
    case -452: return ENETRESET;
    case -453: return ECONNABORTED;
    case -454: return ECONNRESET;
    case -455: return ENOBUFS;
    case -456: return EISCONN;
    case -457: return ENOTCONN;
    case -458: return ESHUTDOWN;
    case -459: return ETOOMANYREFS;
    case -461: return ECONNREFUSED;
    case -464: return EHOSTDOWN;
    case -465: return EHOSTUNREACH;
    case -466: return EPROTO;
    case -608: return ENOEXEC;
    default:
        log_warn("unkown verrno = %d\n", verrno);
        // The fallback is not 0, so an unknown code cannot turn into success.
        return EPERM;
    }
}

int os_verr_record_errno(pl_err_t* errp, const char* file, int line, const char* func, int fallback) {
    // Read before anything else, since formatting the text and filling the record may change
    // errno.
    const int eno = errno;
    char text[256];
    // A leftover errno wins over fallback, so a caller that wants a short transfer reported must
    // have errno at 0 before the transfer. With ENOENT the record gets -102 and the system's text;
    // with 0 it gets fallback and its message.
    if (eno)
        pl_err_set(errp, file, line, func, os_verr_get(eno), "%s", os_errno_cstr(eno, text, sizeof text));
    else
        pl_err_set(errp, file, line, func, fallback, "%s", verr2str(fallback));
    // Put back so that the caller can still test errno after recording it.
    errno = eno;
    return -1;
}
