"""The agent under test is the one the `agent_arch` parameter names, and it
works with the host's imagecheckd: on "i386" a 32-bit snmpd with the device
build's 32-bit module, talking over the channel to the 64-bit service (the
wire records have one layout on both). Values at the width limits pass
through whole: INTEGERs (4 bytes in the 32-bit agent, 8 in the host's) and an
image name of 255 octets."""
import shutil

import stack as stack_module
from snmpout import parse
from stack import ENTRY, IMAGECHECKD, NAME, SAMPLES

ELF_CLASS = {1: "32-bit", 2: "64-bit"}


def elf_class(path):
    with open(path, "rb") as f:
        head = f.read(5)
    assert head[:4] == b"\x7fELF", path
    return ELF_CLASS[head[4]]


def mapped_module(pid):
    with open(f"/proc/{pid}/maps") as maps:
        paths = {line.split()[-1] for line in maps if line.rstrip().endswith("libimagecheckmib.so")}
    assert len(paths) == 1, paths
    return paths.pop()


def snmpset(stack, *varbinds):
    return stack.snmpset(*varbinds)


def test_the_agent_and_the_module_are_the_ones_asked_for(stack, agent_arch):
    width = "32-bit" if agent_arch == "i386" else "64-bit"
    assert elf_class(f"/proc/{stack.agent.pid}/exe") == width
    module = mapped_module(stack.agent.pid)
    assert module == str(stack_module.MODULE.resolve())
    assert elf_class(module) == width
    assert elf_class(IMAGECHECKD) == "64-bit"


def test_integers_and_a_255_octet_name_pass_through_whole(stack, agent_arch):
    # 255 octets that name a short file: each %61 is one "a"
    uri = "flash:images/" + "%61" * 80 + "aa"
    assert len(uri) == 255
    image = stack.flash / "images" / ("a" * 82)
    image.parent.mkdir()
    shutil.copy(SAMPLES / "images" / "compatible.img", image)

    assert snmpset(stack, f"{ENTRY}.2147483653", "i", "4", f"{NAME}.2147483653", "s", uri) == "noError"
    row = stack.service_record(2147483653)
    assert row is not None
    # a held operation reads active, whichever value activated it
    assert (row["index"], row["imageName"], row["entryStatus"]) == (2147483653, str(image), 1)
    done = stack.snmp("snmpget", f"{NAME}.2147483653", f"{ENTRY}.2147483653", check=True)
    assert [(oid, v) for oid, _, v in parse(done.stdout)] == [(f"{NAME}.2147483653", str(image)),
                                                              (f"{ENTRY}.2147483653", 1)]
    assert snmpset(stack, f"{ENTRY}.9", "i", "4", f"{NAME}.9", "s", uri + "a") == "wrongLength"
    # the largest and smallest INTEGERs reach the handler whole and are refused as values
    for value in ("2147483647", "-2147483648"):
        assert snmpset(stack, f"{ENTRY}.9", "i", value) == "wrongValue", value
    # One difference, Net-SNMP's own: an INTEGER beyond 32 bits (not a valid
    # SNMP INTEGER) fits the host agent's 8-byte long, reaches the module and
    # is refused; the 32-bit agent's decoder cannot hold it and drops the
    # whole request unanswered, before any module sees it.
    outcome = snmpset(stack, f"{ENTRY}.9", "i", "2147483649")
    if agent_arch == "i386":
        assert outcome.startswith("Timeout"), outcome
    else:
        assert outcome == "wrongValue"
