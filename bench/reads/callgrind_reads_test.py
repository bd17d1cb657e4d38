"""The callgrind dump reader of the reads benchmark: a wrong sum here would
print wrong instruction counts without anyone noticing.

The fixture is a dump as callgrind writes it: compressed names (defined once
as "(n) name", then used as "(n)"), relative line positions, and call lines
whose following cost line is the callee's inclusive cost, which must not be
counted as the caller's own.
"""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import callgrind_reads  # noqa: E402

DUMP = """\
# callgrind format
version: 1
creator: callgrind-3.19.0
pid: 4242
cmd:  imagecheck_read_driver --module libimagecheckmib.so
part: 1

desc: Trigger: Client Request: op-get

positions: line
events: Ir
summary: 435

ob=(1) /b/infra/libimagecheckmib.so
fl=(1) ???
fn=(1) get_vorlanImageCheckOpTable
0 10
+2 5
cfn=(2) image_check_trace_history(unsigned int, char const*, ...)
calls=1 0
+1 300
cob=(3) /b/platform/libsysmgr.so
cfi=(1)
cfn=(3) cmi_req_resp
calls=1 0
* 120

fn=(2)
0 40
cob=(2) /b/platform/libosc.so
cfn=(4) sdwrap_hist_event
calls=1 0
-1 260

ob=(2)
fn=(4)
0 200
cob=(4) /lib/x86_64-linux-gnu/libc.so.6
cfn=(5) vsnprintf
calls=1 0
0 60

ob=(3)
fn=(3)
0 100
cob=(4)
cfn=(6) recvmsg
calls=1 0
0 20

ob=(4)
fn=(5)
0 60
fn=(6)
0 20
"""

MODULE = "/b/infra/libimagecheckmib.so"


@pytest.fixture
def dump(tmp_path):
    path = tmp_path / "callgrind.out.4242.1"
    path.write_text(DUMP)
    return path


def test_self_costs_by_object_leave_out_the_callees_inclusive_costs(dump):
    trigger, by_object, by_function, module_calls = callgrind_reads.parse(dump)
    assert trigger == "Client Request: op-get"
    assert dict(by_object) == {MODULE: 55, "/b/platform/libosc.so": 200, "/b/platform/libsysmgr.so": 100,
                               "/lib/x86_64-linux-gnu/libc.so.6": 80}
    # Names defined in a call line (cfn) are known when the function's own
    # costs follow under fn=(n).
    assert by_function[(MODULE, "image_check_trace_history(unsigned int, char const*, ...)")] == 40
    assert by_function[("/b/platform/libsysmgr.so", "cmi_req_resp")] == 100
    # Inclusive costs of the module's calls, by callee.
    assert module_calls["image_check_trace_history(unsigned int, char const*, ...)"] == 300
    assert module_calls["cmi_req_resp"] == 120
    assert "vsnprintf" not in module_calls  # called from libosc, not from the module


def test_summary_is_per_read_and_splits_trace_and_channel(dump):
    _, by_object, by_function, module_calls = callgrind_reads.parse(dump)
    s = callgrind_reads.summarize(by_object, by_function, module_calls, reads=5)
    assert (s["module"], s["platform"], s["libc"], s["other"], s["total"]) == (11, 60, 16, 0, 87)
    assert (s["trace_inclusive"], s["channel_inclusive"]) == (60, 24)
    assert s["module_functions"][0] == ("image_check_trace_history(unsigned int, char const*, ...)", 8)


def test_trace_statements_count_the_guards_the_module_calls_itself():
    # The statement calls the history's guard and the print guard where it
    # stands; both belong to its cost, the channel call does not.
    calls = {"sdwrap_hist_event_subtype_check": 50, "image_check_trace_history(unsigned int, char const*, ...)": 300,
             "sdwrap_chk_int": 10, "buginf": 0, "cmi_req_resp": 120}
    s = callgrind_reads.summarize({}, {}, calls, reads=5)
    assert (s["trace_inclusive"], s["channel_inclusive"]) == (72, 24)
