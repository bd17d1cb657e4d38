"""What each connection costs imagecheckd in address space: with the shared
region, one serving thread and the region's mapping. A device's 32-bit
address space must hold max_clients of them with room, so imagecheckd is
started here with an address-space limit of a third of that space (1 GiB)
and holds the most connections its settings allow, each with a region, each
answered."""
import pytest

import cmi_frame
import wire
from stack import SANITIZED, Stack

MAX_CLIENTS = 1024          # the largest max_clients imagecheckd takes
ADDRESS_SPACE = 1 << 30     # bytes of RLIMIT_AS
# glibc's malloc reserves 64 MiB of address space per arena on a 64-bit
# host (1 MiB on a 32-bit one) and makes up to eight per processor; held to
# two, the limit measures the threads and regions, as on the device.
ARENAS = {"MALLOC_ARENA_MAX": "2"}


@pytest.mark.skipif(SANITIZED, reason="AddressSanitizer's shadow memory alone takes terabytes of address space")
def test_max_clients_region_connections_fit_a_small_address_space(tmp_path):
    stack = Stack(tmp_path)
    stack.daemon_conf.write_text(stack.daemon_conf.read_text() + f"max_clients = {MAX_CLIENTS}\n")
    stack.start_daemon(address_space=ADDRESS_SPACE, env_extra=ARENAS)
    clients = []
    try:
        for n in range(MAX_CLIENTS):
            try:
                clients.append(cmi_frame.RegionClient(str(stack.socket)))
            except (cmi_frame.ChannelError, OSError) as error:
                raise AssertionError(f"connection {n + 1} of {MAX_CLIENTS} got no region: {error}\n"
                                     + stack.daemon_log.text()[-2000:]) from error
        for client in (clients[0], clients[len(clients) // 2], clients[-1]):
            header, _ = client.exchange(wire.OP_CODE, wire.MSG_GET, wire.op_record(1))
            assert header.result != 0  # nothing held: the service's own answer, through the region
        assert stack.daemon.poll() is None
        assert "no thread to serve it" not in stack.daemon_log.text()
    finally:
        for client in clients:
            client.close()
        stack.stop()
