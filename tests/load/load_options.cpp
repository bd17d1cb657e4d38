// The load driver's command line; see load_options.h.
#include "load_options.h"

#include <cstdlib>
#include <cstring>

namespace imgchk_load {

// The defaults in parentheses repeat the initialisers of LoadOptions and the ranges repeat the
// limits in parse_load_options, so a change to one has to be made in the other too.
const char *const kLoadUsage =
    "usage: imgchk_load cycles|checks --agent PEER --community C [options]\n"
    "  cycles: create-and-destroy cycles over --indexes distinct indexes\n"
    "          (createAndGo with the image name, sent once more when refused\n"
    "          with inconsistentValue because the index still has its pending\n"
    "          row, then destroy)\n"
    "  checks: --count checks on fresh indexes from --first: createAndGo, wait\n"
    "          for the final status, read the findings, destroy; one line each:\n"
    "          check index=I status=S findings=F.C:R,... (or -)\n"
    "options:\n"
    "  --agent PEER        e.g. udp:127.0.0.1:1161 (required)\n"
    "  --community C       SNMPv2c community (required)\n"
    "  --base OID          registration OID of the subtree (1.3.6.1.4.1.32473.9.99990)\n"
    "  --first N           first operation index, 1..4294967295 (1)\n"
    "  --indexes K         cycles: distinct indexes, 1..1000000 (4)\n"
    "  --count M           cycles or checks, 1..1000000000 (1)\n"
    "  --image URI         image name written with createAndGo (flash:images/incompatible.img)\n"
    "  --timeout-ms T      bound of one SNMP exchange, 10..600000 (3000)\n"
    "  --wait-ms W         checks: bound of waiting for a final status, 10..600000 (30000)\n"
    "exit status: 0 every answer as expected, 1 an unexpected answer or no answer\n"
    "(the message says which), 2 bad command line\n";

namespace {

// `out` is written only on success. A null or empty text is refused, and both ends of the range
// are allowed.
bool parse_number(const char *text, uint64_t low, uint64_t high, uint64_t *out) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    // strtoull alone would skip spaces, accept a sign and stop at the first stray character, so
    // "-1" or "5x" would pass as numbers. Twenty digits can still exceed 64 bits, but strtoull
    // then returns its maximum, which is above every limit used below and so fails the range
    // check.
    if (length == 0 || length > 20 || std::strspn(text, "0123456789") != length) return false;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace

// Options are stored as they are read, so after `bad` or `help` the struct may be partly filled.
// When an option is repeated, the last value wins.
ParseResult parse_load_options(int argc, char **argv, LoadOptions *options, std::string *problem) {
    if (argc < 2) {
        *problem = "a mode is required (cycles or checks)";
        return ParseResult::bad;
    }
    const std::string mode = argv[1];
    // Tested before the modes, so help works without a mode or the required options.
    if (mode == "--help" || mode == "-h") return ParseResult::help;
    if (mode == "cycles") {
        options->mode = Mode::cycles;
    } else if (mode == "checks") {
        options->mode = Mode::checks;
    } else {
        *problem = "unknown mode '" + mode + "' (cycles or checks)";
        return ParseResult::bad;
    }

    // Options come in pairs of name and value; the increment inside the body takes the value and
    // the loop's own moves to the next name. With "cycles --first 5", i is 2 at the name, 3 at the
    // value and 4 when the loop ends.
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        // Help takes no value, so it has to be recognised before the check that one follows. In
        // the value position "--help" is taken as an ordinary value.
        if (name == "--help" || name == "-h") return ParseResult::help;
        if (i + 1 >= argc) {
            *problem = name + " needs a value";
            return ParseResult::bad;
        }
        const char *value = argv[++i];
        uint64_t n = 0;
        // Parses the current value into n, or builds a message from the option's name and limits.
        // The branches below need only return `bad` when it fails.
        auto number = [&](uint64_t low, uint64_t high) {
            if (parse_number(value, low, high, &n)) return true;
            *problem = name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
                       ", not '" + value + "'";
            return false;
        };
        if (name == "--agent") {
            options->agent = value;
        } else if (name == "--community") {
            options->community = value;
        } else if (name == "--base") {
            options->base = value;
        } else if (name == "--image") {
            options->image = value;
        } else if (name == "--first") {
            if (!number(1, 0xffffffffULL)) return ParseResult::bad;
            // The range check just made ensures that the narrowing loses nothing.
            options->first = static_cast<uint32_t>(n);
        } else if (name == "--indexes") {
            if (!number(1, 1000000)) return ParseResult::bad;
            options->indexes = static_cast<uint32_t>(n);
        } else if (name == "--count") {
            if (!number(1, 1000000000)) return ParseResult::bad;
            options->count = n;
        } else if (name == "--timeout-ms") {
            if (!number(10, 600000)) return ParseResult::bad;
            options->timeout_ms = static_cast<long>(n);
        } else if (name == "--wait-ms") {
            if (!number(10, 600000)) return ParseResult::bad;
            options->wait_ms = static_cast<long>(n);
        } else {
            *problem = "unknown option " + name;
            return ParseResult::bad;
        }
    }
    // An option given with an empty value is refused here just like one that was left out.
    if (options->agent.empty() || options->community.empty()) {
        *problem = "--agent and --community are required";
        return ParseResult::bad;
    }
    // The size is in bytes, so a character encoded in several bytes counts more than once.
    if (options->image.size() > 255) {
        *problem = "--image is longer than 255 bytes";
        return ParseResult::bad;
    }
    // The indexes used must stay within 32 bits.
    const uint64_t span = options->mode == Mode::cycles ? options->indexes : options->count;
    // The sum is done in 64 bits, so it cannot wrap before the comparison, and span is at least 1.
    // With --first 4294967295 a span of 1 ends exactly at the limit and passes, while 2 is
    // refused. Cycles reuse their indexes, so their span is --indexes, however large --count is.
    // The runs depend on this check when they compute an index in 32 bits.
    if (options->first + span - 1 > 0xffffffffULL) {
        *problem = "--first plus the indexes used runs past 4294967295";
        return ParseResult::bad;
    }
    return ParseResult::run;
}

}  // namespace imgchk_load
