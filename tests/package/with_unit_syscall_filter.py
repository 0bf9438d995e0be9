#!/usr/bin/env python3
"""Runs a program under the system call filter of a systemd unit.

    with_unit_syscall_filter.py UNIT [--also FILTER]... -- PROGRAM [ARGUMENT...]

Reads the unit's SystemCallFilter= lines, and each FILTER given with --also as
a further such line (what a drop-in would add, e.g. "~io_uring_setup"), in
that order: the first line that does not start with "~" makes an allow list,
a "~" line takes its calls out of it, any other line puts its calls back.
Groups (@system-service, ...) are expanded as systemd itself expands them
(`systemd-analyze syscall-filter`). The list is then installed with libseccomp
for the native architecture only (SystemCallArchitectures=native): a call
outside it fails with the unit's SystemCallErrorNumber= (only EPERM is
understood here; without one the process is killed, as systemd does), a call
of another architecture kills the process. The unit's RestrictAddressFamilies=
allow list is kept too: socket() succeeds for those families only (for any
other it fails with the same error number; systemd says EAFNOSUPPORT). The
filter is kept across exec, so PROGRAM runs as under the unit, without
systemd running.

This is the unit's filter and nothing else of its sandbox: the tests use it
to see that the programs serve under the filter their units ship, and which
of their back ends they then use.
"""

import ctypes
import ctypes.util
import errno
import os
import socket
import subprocess
import sys

SCMP_ACT_KILL_PROCESS = 0x80000000
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_ACT_ERRNO_BASE = 0x00050000
NR_SCMP_ERROR = -1
SCMP_CMP_EQ = 4


class ArgumentComparison(ctypes.Structure):
    """libseccomp's struct scmp_arg_cmp."""
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int),
                ("datum_a", ctypes.c_uint64), ("datum_b", ctypes.c_uint64)]


def fail(message):
    print(f"with_unit_syscall_filter: {message}", file=sys.stderr)
    sys.exit(2)


def systemd_groups():
    """Every group systemd knows, by name, with its members (calls or groups)."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                             capture_output=True, text=True, check=True).stdout
    groups = {}
    current = None
    for line in listing.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.startswith("    ") and not line.strip().startswith("#"):
            current.append(line.strip())
        elif not line.strip():
            current = None
    return groups


def expand(token, groups, seen=None):
    if not token.startswith("@"):
        return {token.split(":", 1)[0]}
    if token not in groups:
        fail(f"systemd knows no group {token}")
    seen = seen if seen is not None else set()
    if token in seen:
        return set()
    seen.add(token)
    calls = set()
    for member in groups[token]:
        calls |= expand(member, groups, seen)
    return calls


def unit_settings(unit, key):
    values = []
    with open(unit, encoding="utf-8") as text:
        for line in text:
            line = line.strip()
            if line.startswith(key + "="):
                values.append(line[len(key) + 1:])
    return values


def allowed_calls(filters, groups):
    allowed = None
    for line in filters:
        line = line.strip()
        if not line:
            continue
        deny = line.startswith("~")
        calls = set()
        for token in line.lstrip("~").split():
            calls |= expand(token, groups)
        if allowed is None:
            if deny:
                fail("only an allow list is understood: the first SystemCallFilter= line "
                     "must not start with ~")
            allowed = set()
        if deny:
            allowed -= calls
        else:
            allowed |= calls
    if allowed is None:
        fail("the unit has no SystemCallFilter= line")
    return allowed


def address_families(unit):
    """The families RestrictAddressFamilies= allows, or None when it is not set."""
    lines = unit_settings(unit, "RestrictAddressFamilies")
    if not lines:
        return None
    families = set()
    for line in lines:
        if line.startswith("~") or line.strip() == "none":
            fail("only an allow list of RestrictAddressFamilies= is understood")
        for name in line.split():
            if not hasattr(socket, name):
                fail(f"unknown address family {name}")
            families.add(int(getattr(socket, name)))
    return families


def main(argv):
    if len(argv) > 1 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if "--" not in argv or len(argv) < 4:
        fail("usage: with_unit_syscall_filter.py UNIT [--also FILTER]... -- PROGRAM [ARGUMENT...]")
    split = argv.index("--")
    options, program = argv[1:split], argv[split + 1:]
    if not program:
        fail("no PROGRAM after --")
    unit, extra = options[0], []
    rest = options[1:]
    while rest:
        if rest[0] != "--also" or len(rest) < 2:
            fail(f"unexpected {rest[0]!r}; expected --also FILTER")
        extra.append(rest[1])
        rest = rest[2:]

    filters = unit_settings(unit, "SystemCallFilter") + extra
    allowed = allowed_calls(filters, systemd_groups())
    error_numbers = unit_settings(unit, "SystemCallErrorNumber")
    if not error_numbers:
        default_action = SCMP_ACT_KILL_PROCESS
    elif error_numbers[-1] == "EPERM":
        default_action = SCMP_ACT_ERRNO_BASE | errno.EPERM
    else:
        fail(f"SystemCallErrorNumber={error_numbers[-1]} is not understood here")

    library = ctypes.util.find_library("seccomp")
    if not library:
        fail("libseccomp is not installed")
    seccomp = ctypes.CDLL(library, use_errno=True)
    seccomp.seccomp_init.restype = ctypes.c_void_p
    seccomp.seccomp_init.argtypes = [ctypes.c_uint32]
    seccomp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    seccomp.seccomp_rule_add.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                         ctypes.c_uint]
    seccomp.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int,
                                               ctypes.c_uint, ctypes.POINTER(ArgumentComparison)]
    seccomp.seccomp_load.argtypes = [ctypes.c_void_p]

    # The context holds the native architecture only; calls of any other
    # kill the process.
    context = seccomp.seccomp_init(default_action)
    if not context:
        fail("seccomp_init failed")
    families = address_families(unit)
    for name in sorted(allowed):
        number = seccomp.seccomp_syscall_resolve_name(name.encode())
        if number == NR_SCMP_ERROR:
            continue  # a call this architecture does not have
        if name == "socket" and families is not None:
            # One rule per family: socket() is let through when its first
            # argument is one of them.
            for family in sorted(families):
                comparison = ArgumentComparison(0, SCMP_CMP_EQ, family, 0)
                result = seccomp.seccomp_rule_add_array(context, SCMP_ACT_ALLOW, number, 1,
                                                        ctypes.byref(comparison))
                if result != 0:
                    fail(f"seccomp_rule_add_array socket: {os.strerror(-result)}")
            continue
        result = seccomp.seccomp_rule_add(context, SCMP_ACT_ALLOW, number, 0)
        if result != 0:
            fail(f"seccomp_rule_add {name}: {os.strerror(-result)}")
    # libseccomp sets no_new_privs first, as NoNewPrivileges= does.
    result = seccomp.seccomp_load(context)
    if result != 0:
        fail(f"seccomp_load: {os.strerror(-result)}")
    try:
        os.execvp(program[0], program)
    except OSError as error:
        fail(f"{program[0]}: {error.strerror}")
    return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv))
