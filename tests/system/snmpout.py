"""Parsing what the net-snmp command-line tools print with -On."""
import re

_LINE = re.compile(r"^(\.[0-9.]+) = (?:([A-Za-z0-9 -]+): )?(.*)$")


def parse(text):
    """Returns [(oid, type, value)] for each variable line; strings are
    unquoted, integers and gauges are ints, the exception values keep their
    words."""
    out = []
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        oid, typ, value = m.group(1)[1:], m.group(2), m.group(3)
        if typ is None:
            if value == '""':
                typ, value = "STRING", ""
            else:
                typ = "EXCEPTION"
        elif typ in ("INTEGER", "Gauge32"):
            value = int(value)
        elif typ == "STRING" and value.startswith('"') and value.endswith('"'):
            value = re.sub(r'\\(["\\])', r"\1", value[1:-1])
        out.append((oid, typ, value))
    return out


def generr(text):
    """Whether a tool's output reports genErr as the request's error status
    (net-snmp prints "Reason: (genError) ...")."""
    return "(genError)" in text


# Error names snmpset spells differently from the SNMP error-status names.
_SET_ERROR_NAMES = {"genError": "genErr"}


def set_error(done):
    """The error status of a finished snmpset run: "noError", the status's
    name (snmpset prints "Reason: wrongValue (...)", or "Reason: (genError)
    ..."), or, when it printed none, its error output (a timeout, say)."""
    m = re.search(r"Reason: \(?(\w+)\)?", done.stdout + done.stderr)
    if m:
        return _SET_ERROR_NAMES.get(m.group(1), m.group(1))
    return "noError" if done.returncode == 0 else done.stderr.strip()
