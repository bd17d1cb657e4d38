"""The internet sockets of processes, from /proc: which local addresses they
are bound to. Used to check that nothing the tests or the demo start is
reachable from outside the machine.

    /usr/bin/python3 tests/system/sockets.py PID...

prints every internet socket of the processes and exits 1 when one of them
is bound to anything but a loopback address."""
import ipaddress
import os
import sys

_TABLES = ("tcp", "tcp6", "udp", "udp6", "raw", "raw6")


def _socket_inodes(pid):
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue  # closed meanwhile
        if target.startswith("socket:["):
            inodes.add(int(target[len("socket:["):-1]))
    return inodes


def _address(hex_address, ipv6):
    if not ipv6:
        return ipaddress.IPv4Address(bytes.fromhex(hex_address)[::-1])
    raw = bytes.fromhex(hex_address)
    # Four 32-bit words, each in the kernel's (little-endian) order.
    return ipaddress.IPv6Address(b"".join(raw[i:i + 4][::-1] for i in range(0, 16, 4)))


def internet_sockets(pid):
    """(protocol, address, port) of each internet socket that `pid` holds."""
    inodes = _socket_inodes(pid)
    found = []
    for table in _TABLES:
        try:
            with open(f"/proc/{pid}/net/{table}") as f:
                rows = f.read().splitlines()[1:]
        except FileNotFoundError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[9]) not in inodes:
                continue
            hex_address, hex_port = fields[1].split(":")
            found.append((table, _address(hex_address, table.endswith("6")), int(hex_port, 16)))
    return found


def is_loopback(address):
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped:
        return address.ipv4_mapped.is_loopback
    return address.is_loopback


def not_loopback(pids):
    """Every socket of the processes that is bound beyond loopback, as text."""
    return [f"pid {pid}: {proto} {address}:{port}" for pid in pids
            for proto, address, port in internet_sockets(pid) if not is_loopback(address)]


def main(argv):
    pids = [int(p) for p in argv[1:]]
    if not pids:
        print(__doc__, file=sys.stderr)
        return 2
    for pid in pids:
        for proto, address, port in internet_sockets(pid):
            print(f"pid {pid}: {proto} {address}:{port}")
    outside = not_loopback(pids)
    for line in outside:
        print(f"NOT LOOPBACK: {line}", file=sys.stderr)
    return 1 if outside else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
