"""Symlinks planted in the image storage after the name was written and before
the check runs, through the real snmpd and imagecheckd (running as whoever
runs the tests, root included).

The agent checks a name when it is written; a local user who can place files
in the storage can put a link at that name afterwards. The service opens the
image beneath its storage root itself, so a link that leads out is refused
with one text that is the same whatever lies at its target (a file, a
directory, a device, a FIFO, nothing), and nothing outside the root is
opened (inotify would see it)."""
import ctypes
import os
import shutil
import struct

import pytest

from snmpout import parse
from stack import ACTIVE, COMPATIBLE, CREATE_AND_WAIT, DESCR, ENTRY, FAILED, NAME, SAMPLES



def snmpset_ok(stack, *varbinds):
    done = stack.snmp("snmpset", *varbinds)
    assert done.returncode == 0 and "Reason" not in done.stdout + done.stderr, done.stdout + done.stderr


def name_then_activate(stack, index, name, plant):
    """createAndWait and the name, then `plant()`, then active; returns the
    final status."""
    snmpset_ok(stack, f"{ENTRY}.{index}", "i", str(CREATE_AND_WAIT))
    snmpset_ok(stack, f"{NAME}.{index}", "s", f"flash:images/{name}")
    plant()
    snmpset_ok(stack, f"{ENTRY}.{index}", "i", str(ACTIVE))
    return stack.wait_final(index)


def descriptions(stack, index):
    """Every description of operation `index` in the results table."""
    done = stack.snmp("snmpwalk", f"{DESCR}.{index}", check=True)
    return [value for _, typ, value in parse(done.stdout) if typ != "EXCEPTION"]


class OpenWatch:
    """Every open and read of `folder` or of anything directly in it, as
    inotify reports them (an O_PATH lookup is neither)."""
    IN_ACCESS, IN_OPEN, IN_NONBLOCK = 0x01, 0x20, 0o4000

    def __init__(self, folder):
        self.fd = LIBC.inotify_init1(self.IN_NONBLOCK)
        assert self.fd >= 0, os.strerror(ctypes.get_errno())
        assert LIBC.inotify_add_watch(self.fd, bytes(folder), self.IN_OPEN | self.IN_ACCESS) >= 0

    def events(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        out, at = [], 0
        while at < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, at)
            out.append((mask, data[at + 16:at + 16 + length].rstrip(b"\0").decode()))
            at += 16 + length
        return out

    def close(self):
        os.close(self.fd)


LIBC = ctypes.CDLL(None, use_errno=True)


@pytest.fixture
def storage(stack, tmp_path):
    """The stack with images/compatible.img in its flash root, and a folder
    beside the root holding an image, a FIFO and a subfolder, watched."""
    stack.copy_samples("compatible.img")
    outside = tmp_path / "outside"
    (outside / "sub").mkdir(parents=True)
    shutil.copy(SAMPLES / "images" / "compatible.img", outside / "compatible.img")
    os.mkfifo(outside / "fifo")
    watch = OpenWatch(outside)
    yield stack, outside, watch
    watch.close()


# (case, the name written, the link planted under images/ afterwards, its target)
LEADING_OUT = [
    ("file", "shadow.img", "shadow.img", lambda outside: "/etc/shadow"),
    ("relative climb", "passwd.img", "passwd.img", lambda outside: "../" * 12 + "etc/passwd"),
    ("image", "other.img", "other.img", lambda outside: str(outside / "compatible.img")),
    ("directory", "etc/shadow", "etc", lambda outside: "/etc"),
    ("directory with an image", "out/compatible.img", "out", lambda outside: str(outside)),
    ("device", "zero.img", "zero.img", lambda outside: "/dev/zero"),
    ("fifo", "fifo.img", "fifo.img", lambda outside: str(outside / "fifo")),
    ("dangling", "gone.img", "gone.img", lambda outside: str(outside / "gone.img")),
]


@pytest.mark.parametrize("case", LEADING_OUT, ids=[c[0] for c in LEADING_OUT])
def test_link_leading_out_is_refused_and_reveals_nothing(storage, case):
    stack, outside, watch = storage
    _, name, link, target = case
    images = stack.flash / "images"
    status = name_then_activate(stack, 30, name, lambda: (images / link).symlink_to(target(outside)))
    assert watch.events() == [], "the check opened something outside the root"
    assert status == FAILED
    # one text for every case: what lies at the target does not show
    assert descriptions(stack, 30) == [
        f"Image check failed. {images / name} is refused: it leads outside its storage root {stack.flash}"]


# (case, the name written, what is planted under images/ afterwards, final status, the finding's text or None)
STAYING_IN = [
    ("relative link", "current.img", lambda images: (images / "current.img").symlink_to("compatible.img"),
     COMPATIBLE, None),
    ("absolute link", "pinned.img", lambda images: (images / "pinned.img").symlink_to(images / "compatible.img"),
     COMPATIBLE, None),
    ("directory link", "v2/compatible.img", lambda images: (images / "v2").symlink_to("."), COMPATIBLE, None),
    ("missing file", "missing.img", lambda images: None, FAILED,
     "Image check failed. cannot open {images}/missing.img: No such file or directory"),
    ("dangling inside", "later.img", lambda images: (images / "later.img").symlink_to("not-yet.img"), FAILED,
     "Image check failed. cannot open {images}/later.img: No such file or directory"),
]


@pytest.mark.parametrize("case", STAYING_IN, ids=[c[0] for c in STAYING_IN])
def test_links_that_stay_inside_work_and_a_missing_file_is_a_plain_error(storage, case):
    stack, _, _ = storage
    _, name, plant, expected_status, text = case
    images = stack.flash / "images"
    assert name_then_activate(stack, 32, name, lambda: plant(images)) == expected_status
    if text is None:
        assert descriptions(stack, 32) == []
    else:
        assert descriptions(stack, 32) == [text.format(images=images)]
