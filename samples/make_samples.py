#!/usr/bin/python3
"""Writes the sample catalog and the sample images of imagecheckd.

Run from anywhere: /usr/bin/python3 samples/make_samples.py
The outputs are committed; run it again after changing what is below, and
update samples/README.md with the findings the samples then produce. The image
format is the one imagecheckd/check/README.md documents (format version 1).
"""
import json
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

IMAGE_MAGIC = 0x56494D47  # "VIMG"
IMAGE_FORMAT_VERSION = 1
PAYLOAD = b"sample payload: the check does not read past the manifest\n"

# The device's running features: (featureIndex, name, capabilities), each
# capability (capIndex, name, requirement).
CATALOG = [
    (1001, "ospf", [(1, "graceful-restart", "strict"), (2, "bfd", "loose"), (3, "te-metric", "loose")]),
    (1002, "bgp", [(1, "add-path", "strict"), (2, "graceful-restart", "loose"), (3, "flowspec", "strict")]),
    (1003, "lldp", [(1, "lldp-med", "loose"), (2, "dcbx", "strict")]),
    (1004, "aaa", [(1, "radius", "strict"), (2, "tacacs-plus", "strict"), (3, "accounting-interim", "loose")]),
    (1005, "telemetry", [(1, "gnmi-dial-in", "strict"), (2, "sampled-export", "loose")]),
]

# What the incompatible image leaves out: whole features, and capabilities
# of features it does carry.
MISSING_FEATURES = {"telemetry"}
MISSING_CAPABILITIES = {("ospf", "bfd"), ("bgp", "flowspec"), ("aaa", "tacacs-plus")}

# Provided by both images without the device running them: never a finding.
EXTRA_CAPABILITIES = {"ospf": ["segment-routing"]}
EXTRA_FEATURES = [{"name": "mpls", "capabilities": ["ldp", "rsvp-te"]}]


def image_bytes(manifest_text, version=IMAGE_FORMAT_VERSION, payload=PAYLOAD):
    """Header (magic, version, manifest length; big-endian) + manifest + payload."""
    manifest = manifest_text.encode("utf-8")
    return struct.pack(">III", IMAGE_MAGIC, version, len(manifest)) + manifest + payload


def catalog_document():
    features = []
    for index, name, caps in CATALOG:
        features.append({
            "featureIndex": index,
            "name": name,
            "capabilities": [{"capIndex": c, "name": n, "requirement": r} for c, n, r in caps],
        })
    return {"catalogFormat": 1, "features": features}


def manifest(version, leave_out_features=(), leave_out_capabilities=()):
    features = []
    for _, name, caps in CATALOG:
        if name in leave_out_features:
            continue
        provided = [n for _, n, _ in caps if (name, n) not in leave_out_capabilities]
        features.append({"name": name, "capabilities": provided + EXTRA_CAPABILITIES.get(name, [])})
    features += EXTRA_FEATURES
    return json.dumps({"image": {"name": "vorlan-os", "version": version}, "features": features}, indent=2)


def main():
    (HERE / "images").mkdir(exist_ok=True)
    (HERE / "catalog.json").write_text(json.dumps(catalog_document(), indent=2) + "\n")
    (HERE / "images" / "compatible.img").write_bytes(image_bytes(manifest("9.4.0")))
    (HERE / "images" / "incompatible.img").write_bytes(
        image_bytes(manifest("10.0.0", MISSING_FEATURES, MISSING_CAPABILITIES)))
    # A manifest cut off in the middle: the header is right, the JSON is not.
    broken = manifest("9.4.0")
    (HERE / "images" / "malformed.img").write_bytes(image_bytes(broken[: len(broken) // 2]))


if __name__ == "__main__":
    main()
