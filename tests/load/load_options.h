/*
 * The load driver's command line. Every number is range-checked and every
 * problem is reported as one message; nothing is read from anywhere else.
 *
 *   imgchk_load cycles --agent udp:127.0.0.1:PORT --community C [options]
 *   imgchk_load checks --agent udp:127.0.0.1:PORT --community C [options]
 */
#ifndef IMGCHK_LOAD_LOAD_OPTIONS_H
#define IMGCHK_LOAD_LOAD_OPTIONS_H

#include <cstdint>
#include <string>

namespace imgchk_load {

enum class Mode { cycles, checks };

struct LoadOptions {
    Mode mode = Mode::cycles;
    std::string agent;                        // net-snmp peer name, required
    std::string community;                    // required
    std::string base = "1.3.6.1.4.1.32473.9.99990";  // registration OID of the subtree
    uint32_t first = 1;                       // first operation index
    uint32_t indexes = 4;                     // cycles: distinct indexes cycled through
    uint64_t count = 1;                       // cycles or checks to run
    std::string image = "flash:images/incompatible.img";
    long timeout_ms = 3000;                   // bound of one SNMP exchange
    long wait_ms = 30000;                     // checks: bound of waiting for a final status
};

enum class ParseResult { run, help, bad };

// Fills `options` from argv. `bad` comes with the reason in `problem`.
ParseResult parse_load_options(int argc, char **argv, LoadOptions *options, std::string *problem);

extern const char *const kLoadUsage;

}  // namespace imgchk_load

#endif
