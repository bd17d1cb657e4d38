"""The MIB module text: the net-snmp parser loads it without a complaint, and
every name resolves to the OID that the module serves through the agent."""
import subprocess

import pytest

from stack import BUILD, OP_COLUMN, REG_OID, RESULTS_COLUMN, ROOT, SUMMARY_COLUMN, client_env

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
    "vorlanImageCheckSummaryTable": REG_OID + ".1.1.3",
    "vorlanImageCheckSummaryEntry": SUMMARY_COLUMN,
    "vorlanImageCheckStartTime": SUMMARY_COLUMN + ".1",
    "vorlanImageCheckEndTime": SUMMARY_COLUMN + ".2",
    "vorlanImageCheckStrictCount": SUMMARY_COLUMN + ".3",
    "vorlanImageCheckLooseCount": SUMMARY_COLUMN + ".4",
    "vorlanImageCheckFailureReason": SUMMARY_COLUMN + ".5",
    "vorlanImageCheckNotifications": REG_OID + ".0",
    "vorlanImageCheckCompleted": REG_OID + ".0.1",
    "vorlanImageCheckOpGroup": REG_OID + ".2.1.1",
    "vorlanImageCheckResultsGroup": REG_OID + ".2.1.2",
    "vorlanImageCheckSummaryGroup": REG_OID + ".2.1.3",
    "vorlanImageCheckNotificationGroup": REG_OID + ".2.1.4",
    "vorlanImageCheckCompliance": REG_OID + ".2.2.1",
}
SUMMARY_COLUMNS = ["vorlanImageCheckStartTime", "vorlanImageCheckEndTime", "vorlanImageCheckStrictCount",
                   "vorlanImageCheckLooseCount", "vorlanImageCheckFailureReason"]


@pytest.fixture(scope="module")
def translate(tmp_path_factory):
    """snmptranslate with the project's MIB, run with a client folder of
    this file's own (client_env)."""
    env = client_env(tmp_path_factory.mktemp("mib-client"))

    def run(*args):
        return subprocess.run(["snmptranslate", "-M", MIB_DIRS, "-m", MODULE, "-Pw", *args], capture_output=True,
                              text=True, timeout=30, env=env)
    return run


def test_parser_loads_the_module_and_names_resolve(translate):
    for name, oid in OBJECTS.items():
        done = translate("-On", f"{MODULE}::{name}")
        assert done.returncode == 0 and done.stderr == "", (name, done.stderr)
        assert done.stdout.strip() == "." + oid, name


def test_enumerations_match_what_the_service_answers(translate):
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
                          env=client_env(stack.tmp))
    names = {line.split(" = ")[0].split("::")[1].split(".")[0] for line in done.stdout.splitlines() if "::" in line}
    assert names == {"vorlanImageCheckImageName", "vorlanImageCheckStatus", "vorlanImageCheckEntryStatus",
                     "vorlanImgChkFeatureName", "vorlanImgChkCapText", "vorlanImgChkCapReq", "vorlanImgChkDescr",
                     *SUMMARY_COLUMNS}


def test_summary_definitions(translate):
    """The times print with DateAndTime's hint, the summary rows are those of
    the operation table, the counts are gauges, and the new groups are
    optional in the compliance statement."""
    done = translate("-Td", f"{MODULE}::vorlanImageCheckStartTime")
    assert 'DISPLAY-HINT\t"2d-1d-1d,1d:1d:1d.1d,1a1d:1d"' in done.stdout, done.stdout
    assert "OCTET STRING (0 | 8 | 11)" in done.stdout, done.stdout
    done = translate("-Td", f"{MODULE}::vorlanImageCheckSummaryEntry")
    assert "AUGMENTS\t{ vorlanImageCheckOpEntry }" in done.stdout, done.stdout
    for counter in ("vorlanImageCheckStrictCount", "vorlanImageCheckLooseCount"):
        assert "SYNTAX\tGauge32" in translate("-Td", f"{MODULE}::{counter}").stdout, counter
    done = translate("-Td", f"{MODULE}::vorlanImageCheckFailureReason")
    assert "OCTET STRING (0..254)" in done.stdout, done.stdout
    text = (BUILD / "mib" / f"{MODULE}.txt").read_text()
    compliance = text[text.index("vorlanImageCheckCompliance MODULE-COMPLIANCE"):]
    mandatory = compliance[compliance.index("MANDATORY-GROUPS"):compliance.index("}")]
    assert "Summary" not in mandatory and "Notification" not in mandatory
    assert "GROUP       vorlanImageCheckSummaryGroup" in compliance
    assert "GROUP       vorlanImageCheckNotificationGroup" in compliance


def test_pysnmp_loads_the_compiled_module(tmp_path):
    """pysmi compiles the module text into pysnmp's form, and pysnmp resolves
    every name and prints a time with the textual convention's hint."""
    from pysmi.codegen import PySnmpCodeGen
    from pysmi.compiler import MibCompiler
    from pysmi.parser import SmiStarParser
    from pysmi.reader import FileReader
    from pysmi.searcher import PyFileSearcher, StubSearcher
    from pysmi.writer import PyFileWriter
    from pysnmp.proto.rfc1902 import OctetString
    from pysnmp.smi import builder, rfc1902, view

    compiler = MibCompiler(SmiStarParser(), PySnmpCodeGen(), PyFileWriter(str(tmp_path)))
    compiler.addSources(FileReader(str(BUILD / "mib")), FileReader(str(ROOT / "tests/mib-support")))
    compiler.addSearchers(PyFileSearcher(str(tmp_path)), StubSearcher(*PySnmpCodeGen.baseMibs))
    assert compiler.compile(MODULE, rebuild=True)[MODULE] == "compiled"

    mibs = builder.MibBuilder()
    mibs.addMibSources(builder.DirMibSource(str(tmp_path)))
    mibs.loadModules(MODULE)
    for name, oid in OBJECTS.items():
        (symbol,) = mibs.importSymbols(MODULE, name)
        assert ".".join(map(str, symbol.getName())) == oid, name
    start = rfc1902.ObjectType(rfc1902.ObjectIdentity(f"{SUMMARY_COLUMN}.1.7"),
                               OctetString(bytes([7, 234, 12, 25, 17, 4, 5, 6, ord("+"), 0, 0])))
    start.resolveWithMib(view.MibViewController(mibs))
    assert start.prettyPrint() == f"{MODULE}::vorlanImageCheckStartTime.7 = 2026-12-25,17:4:5.6,+0:0"
