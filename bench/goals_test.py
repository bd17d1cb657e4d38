"""The goal report of bench.py: the last lines of a benchmark run say which
goal is met, and a wrong comparison there (a "<=" goal read as ">=", a figure
taken from the wrong transport or placement) would report a goal met that is
not, with nobody looking at the numbers behind it.

The results are built by hand in the shape the benchmarks produce them."""
import argparse
import importlib.util
import pathlib

import pytest

_spec = importlib.util.spec_from_file_location("bench_main", pathlib.Path(__file__).resolve().parent / "bench.py")
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)


def channel(ratio):
    return {"ratio": ratio, "blocks": 41, "floor_us": 10.0, "floor_poll_us": 12.5, "ratio_poll": 1.1}


def walk(shm, socket, bare=1.4, nospin=None, to_nospin=None):
    transports = {"shm": {"ratios": [shm - 0.1, shm, shm + 0.2], "ratio": shm, "ratio_to_bare": shm / bare},
                  "socket": {"ratios": [socket], "ratio": socket, "ratio_to_bare": socket / bare}}
    if nospin is not None:
        transports["shm-nospin"] = {"ratios": [nospin], "ratio": nospin, "ratio_to_bare": nospin / bare}
        transports["shm"].update(to_nospin=[to_nospin], ratio_to_nospin=to_nospin)
    return {"floor_bytes": 1360, "floor_rtt_us": 10.0, "bare_in_agent_ratios": [bare, bare + 0.1, bare - 0.1],
            "transports": transports}


def throughput(shm_ratio, cpu_to_nospin=1.1, one_cpu_to_nospin=None):
    t = {"module_rps": [7000.0], "memory_rps": [10000.0], "ratios": [shm_ratio], "ratio": shm_ratio,
         "module_latency_us": 500.0, "memory_latency_us": 380.0, "one_round_trip_ceiling": 0.91,
         "module_cpu_us": [90.0], "module_cpu_us_median": 90.0, "memory_cpu_us_median": 50.0}
    other = dict(t, ratios=[0.1], ratio=0.1)
    shm = dict(t, to_nospin=[1.5], ratio_to_nospin=1.5, cpu_to_nospin=[cpu_to_nospin], cpu_ratio_to_nospin=cpu_to_nospin)
    # the socket's and spinning off's figures would meet every goal: a goal must not read them
    nospin = dict(t, ratios=[0.9], ratio=0.9, cpu_to_nospin=[1.0], cpu_ratio_to_nospin=1.0)
    result = {"1": {"floor_rtt_us": 10.0, "transports": {"shm": dict(t, ratio=0.01), "socket": other}},
              "4": {"floor_rtt_us": 10.0, "transports": {"shm": shm, "shm-nospin": nospin, "socket": dict(other, ratio=0.9)}}}
    if one_cpu_to_nospin is not None:
        one = {"module_rps": [5000.0], "module_cpu_us_median": 80.0, "to_nospin": [one_cpu_to_nospin],
               "ratio_to_nospin": one_cpu_to_nospin}
        result["4-one-cpu"] = {"placement": "one-cpu", "transports": {
            "shm": one, "shm-nospin": dict(one, to_nospin=[1.0], ratio_to_nospin=1.0)}}
    return result


def reads(total, trace):
    op = {"total": total, "trace_inclusive": trace, "channel_inclusive": 700.0,
          "platform_functions": [("libosc.so:f", 90.0), ("libosc.so:g", 40.0)]}
    return {"phases": {"op-get": op}}


def parse_floor(ratio_1k, ratio_10k):
    def one(ratio):
        return {"ratios": [ratio - 0.1, ratio, ratio + 0.1], "ratio": ratio, "check_ms": 1.0 * ratio,
                "parse_ms": 1.0, "validate_ms": 0.5}
    return {"1000": one(ratio_1k), "10000": one(ratio_10k), "command": "imagecheck_check_bench ..."}


def verdicts(results):
    return {g["goal"]: g["met"] for g in bench.goal_report(results)}


@pytest.mark.parametrize("section, value, goal, met", [
    ("channel", {"one-cpu": channel(0.70)}, "channel round trip [one-cpu]", True),
    ("channel", {"one-cpu": channel(0.71)}, "channel round trip [one-cpu]", False),
    ("channel", {"free": channel(0.30)}, "channel round trip [free]", True),
    ("channel", {"free": channel(0.31)}, "channel round trip [free]", False),
    ("walk", {"one-cpu": walk(1.0, 2.0, nospin=0.9, to_nospin=1.0)}, "walk extra per value [one-cpu, shm]", True),
    ("walk", {"one-cpu": walk(0.5, 0.2, nospin=0.1, to_nospin=1.01)}, "walk extra per value [one-cpu, shm]", False),
    ("walk", {"free": walk(0.5, 2.0)}, "walk extra per value [free, shm]", True),
    ("walk", {"free": walk(0.51, 0.1, nospin=0.1, to_nospin=0.2)}, "walk extra per value [free, shm]", False),
    ("throughput", throughput(0.75), "throughput K=4 [free, shm]", True),
    ("throughput", throughput(0.74), "throughput K=4 [free, shm]", False),
    ("throughput", throughput(0.9, cpu_to_nospin=1.25), "CPU per GET K=4 [free, shm]", True),
    ("throughput", throughput(0.9, cpu_to_nospin=1.26), "CPU per GET K=4 [free, shm]", False),
    ("throughput", throughput(0.9, one_cpu_to_nospin=1.0), "throughput K=4 [one-cpu, shm]", True),
    ("throughput", throughput(0.9, one_cpu_to_nospin=0.99), "throughput K=4 [one-cpu, shm]", False),
    ("reads", reads(3000, 1500), "instructions per trace statement", True),    # 6 statements of 250
    ("reads", reads(3000, 1506), "instructions per trace statement", False),
    ("check", {"parse_floor": parse_floor(1.5, 1.2), "read_growth": {}}, "check over read-and-parse [1,000 caps]", True),
    ("check", {"parse_floor": parse_floor(1.2, 1.51), "read_growth": {}}, "check over read-and-parse [10,000 caps]", False),
    ("check", {"parse_floor": parse_floor(1.51, 1.2), "read_growth": {}}, "check over read-and-parse [1,000 caps]", False),
    ("check", {"read_growth": {"BM_ReadOperation/ops:*/findings:10": 1.2, "BM_ReadNextResult/ops:*/findings:10": 5.0}},
     "store reads without growth", True),
    ("check", {"read_growth": {"BM_ReadOperation/ops:*/findings:10": 1.2, "BM_ReadNextResult/ops:*/findings:10": 6300.0}},
     "store reads without growth", False),
])
def test_each_goal_is_judged_on_its_own_figure_and_direction(section, value, goal, met):
    assert verdicts({section: value})[goal] is met


def test_a_missed_goal_names_the_floor_that_explains_it():
    goals = {g["goal"]: g for g in bench.goal_report({"walk": {"free": walk(1.6, 1.8, bare=1.3)},
                                                      "throughput": throughput(0.5, cpu_to_nospin=1.4)})}
    walk_goal = goals["walk extra per value [free, shm]"]
    assert not walk_goal["met"]
    assert walk_goal["figure"] == "1.60 (1.50 to 1.80, 3 runs)"
    assert "1360 bytes 10.00 us" in walk_goal["why"] and "1.30 (1.20 to 1.40, 3 runs)" in walk_goal["why"]
    assert "allows 0.91" in goals["throughput K=4 [free, shm]"]["why"]
    assert "90.0 us per GET" in goals["CPU per GET K=4 [free, shm]"]["why"]


def test_benchmarks_not_run_report_no_goal():
    assert bench.goal_report({}) == []
    assert set(verdicts({"throughput": {"1": throughput(0.9)["1"]}})) == set()


@pytest.mark.parametrize("text, cpus", [("10-13", {10, 11, 12, 13}), ("1,3,5-7", {1, 3, 5, 6, 7}), ("0", {0})])
def test_processor_lists_as_taskset_takes_them(text, cpus):
    assert bench.parse_cpus(text) == cpus


@pytest.mark.parametrize("text", ["", "a-b", "10-", "1,,2", "-3", "13-10"])
def test_a_processor_list_that_is_not_one_is_refused(text):
    with pytest.raises(argparse.ArgumentTypeError):
        bench.parse_cpus(text)
