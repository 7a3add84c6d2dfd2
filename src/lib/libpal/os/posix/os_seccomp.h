// A seccomp filter that keeps a process from making a set-user-id or
// set-group-id file, as systemd's RestrictSUIDSGID= does.
//
// A helper process that runs under an id of its own (os_child_id) may
// still write where every account may (/tmp, /var/tmp, /dev/shm). A file
// it left there set-user-id (or set-group-id) to its id would let any
// local account become that id, and so reach the later child that the id
// is given to. Under the filter the process and everything it starts
// (the filter stays across fork and execution) get, from the kernel:
// - EPERM for a change of mode (chmod, fchmod, fchmodat, fchmodat2) and a
//   creation (open and openat with O_CREAT or O_TMPFILE, creat, mknod,
//   mknodat, mkdir, mkdirat: a set-group-id folder hands its group to
//   what others make in it) whose mode holds S_ISUID or S_ISGID; the same
//   calls with other modes run as before;
// - ENOSYS for openat2 (its mode lies in a structure a filter cannot
//   read) and io_uring_setup (a ring's opens pass no filter): programs
//   take their older ways, as on a kernel without them;
// - ENOSYS for every call of another system-call ABI than the program's
//   own (x32, and i386's on x86_64), whose numbers the filter does not
//   judge.
// A file capability ("security.capability") needs CAP_SETFCAP, which a
// lowered child does not keep; the filter does not look at it.
#pragma once

struct sock_fprog;

// The filter program, built at the first call and kept to the process's
// end; NULL on an architecture it does not know (a child asked to run
// under it then does not start: the protection fails closed). Call it
// before a fork: the child only uses what it returns.
const sock_fprog* os_seccomp_no_setid();

// For a child after its fork, once it has no new privileges (or holds
// CAP_SYS_ADMIN): puts itself under prog. Only system calls. 0, or -1
// with errno (ENOSYS for a NULL prog).
int os_seccomp_apply(const sock_fprog* prog);
