// imgchk_load: the load driver of the whole-system load and soak tests
// (tests/system/test_load.py). It speaks SNMPv2c to a running snmpd with the
// image-check module through net-snmp's client library, one synchronous
// session, so that hundreds of thousands of SETs take minutes, not hours.
// Usage: imgchk_load --help; what it measures: LOAD.md.
#include <cstdio>
#include <cstdlib>

#include "agent_link.h"
#include "load_options.h"
#include "load_runs.h"

int main(int argc, char **argv) {
    using namespace imgchk_load;
    LoadOptions options;
    std::string problem;
    switch (parse_load_options(argc, argv, &options, &problem)) {
    case ParseResult::help:
        std::fputs(kLoadUsage, stdout);
        return 0;
    case ParseResult::bad:
        std::fprintf(stderr, "imgchk_load: %s\n%s", problem.c_str(), kLoadUsage);
        return 2;
    case ParseResult::run:
        break;
    }
    Oid base;
    if (!parse_oid(options.base, &base)) {
        std::fprintf(stderr, "imgchk_load: --base '%s' is not a numeric OID\n", options.base.c_str());
        return 2;
    }

    // The client needs no MIB files and no persistent state.
    setenv("MIBS", "", 0);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    init_snmp("imgchk_load");

    AgentLink link;
    if (!link_open(&link, options.agent, options.community, options.timeout_ms, &problem)) {
        std::fprintf(stderr, "imgchk_load: %s\n", problem.c_str());
        return 1;
    }
    const Columns columns = columns_below(base);
    const int status = options.mode == Mode::cycles ? run_cycles(link, options, columns, stdout)
                                                    : run_checks(link, options, columns, stdout);
    link_close(&link);
    snmp_shutdown("imgchk_load");
    return status;
}
