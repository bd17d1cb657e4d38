"""The MIB module text: the net-snmp parser loads it without a complaint, and
every name resolves to the OID that the module serves through the agent."""
import os
import subprocess

from stack import BUILD, OP_COLUMN, REG_OID, RESULTS_COLUMN, ROOT

MIB_DIRS = f"{BUILD / 'mib'}:{ROOT / 'tests/mib-support'}"
MODULE = "VORLAN-IMAGE-CHECK-MIB"

OBJECTS = {
    "vorlanImageCheckMIB": REG_OID,
    "vorlanImageCheckOpTable": REG_OID + ".1.1.1",
    "vorlanImageCheckOpEntry": REG_OID + ".1.1.1.1",
    "vorlanImageCheckIndex": OP_COLUMN + ".1",
    "vorlanImageCheckImageName": OP_COLUMN + ".2",
    "vorlanImageCheckStatus": OP_COLUMN + ".3",
    "vorlanImageCheckEntryStatus": OP_COLUMN + ".4",
    "vorlanImgChkResultsTable": REG_OID + ".1.1.2",
    "vorlanImgChkResultsEntry": RESULTS_COLUMN,
    "vorlanImgChkFeatureIndex": RESULTS_COLUMN + ".1",
    "vorlanImgChkCapIndex": RESULTS_COLUMN + ".2",
    "vorlanImgChkFeatureName": RESULTS_COLUMN + ".3",
    "vorlanImgChkCapText": RESULTS_COLUMN + ".4",
    "vorlanImgChkCapReq": RESULTS_COLUMN + ".5",
    "vorlanImgChkDescr": RESULTS_COLUMN + ".6",
    "vorlanImageCheckOpGroup": REG_OID + ".2.1.1",
    "vorlanImageCheckResultsGroup": REG_OID + ".2.1.2",
    "vorlanImageCheckCompliance": REG_OID + ".2.2.1",
}


def translate(*args):
    return subprocess.run(["snmptranslate", "-M", MIB_DIRS, "-m", MODULE, "-Pw", *args], capture_output=True,
                          text=True, timeout=30, env=dict(os.environ, MIBS=""))


def test_parser_loads_the_module_and_names_resolve():
    for name, oid in OBJECTS.items():
        done = translate("-On", f"{MODULE}::{name}")
        assert done.returncode == 0 and done.stderr == "", (name, done.stderr)
        assert done.stdout.strip() == "." + oid, name


def test_enumerations_match_what_the_service_answers():
    done = translate("-Td", f"{MODULE}::vorlanImageCheckStatus")
    assert "inProgress(1), compatible(2), incompatible(3), failed(4)" in done.stdout
    done = translate("-Td", f"{MODULE}::vorlanImgChkCapReq")
    assert "strict(1), loose(2), none(3)" in done.stdout


def test_agent_answers_under_the_mib_names(stack):
    """A walk of the whole subtree through the real agent comes back under
    the MIB's column names."""
    import cmi_frame
    import wire
    result, _ = cmi_frame.request(str(stack.socket), wire.OP_CODE, wire.MSG_ADD,
                                  wire.op_record(6, str(stack.flash / "none.img")))
    assert result == 0
    done = subprocess.run(["snmpwalk", "-v2c", "-c", stack.community, "-M", MIB_DIRS, "-m", MODULE, "-OS",
                           f"udp:127.0.0.1:{stack.port}", REG_OID], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, MIBS=""))
    names = {line.split(" = ")[0].split("::")[1].split(".")[0] for line in done.stdout.splitlines() if "::" in line}
    assert names == {"vorlanImageCheckImageName", "vorlanImageCheckStatus", "vorlanImageCheckEntryStatus",
                     "vorlanImgChkFeatureName", "vorlanImgChkCapText", "vorlanImgChkCapReq", "vorlanImgChkDescr"}
