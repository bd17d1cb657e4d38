// Fuzz target: the imagecheck command's own words (parse_command,
// parse_index) and its scan of net-snmp's options before AGENT
// (scan_connection_options).
//
// Input: u8 bit 0: 0 the rest is the words after AGENT, 1 the whole command
// line; words are separated by NUL bytes (at most 32).
//
// Properties: a refused command says why; an accepted one is
// complete (check: a URI of 1..255 bytes, a timeout in (0, 86400] and 1 to
// 512 agents at once; show and delete: an index of 1 or more) and took no
// option for an agent; an index parses exactly when it is 1 to 4294967295
// in plain decimal digits; one of the command's options found before AGENT
// is an option word, and its usage error names it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using namespace imagecheck;

namespace {

constexpr size_t kMaxWords = 32;

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    while (words.size() < kMaxWords && !text.empty()) {
        const size_t nul = text.find('\0');
        words.emplace_back(text.substr(0, nul));
        text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    }
    return words;
}

std::optional<uint32_t> documented_index(const std::string &text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value == 0 || value > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const bool whole_line = in.flag();
    const std::vector<std::string> words = words_of(in.rest());
    if (whole_line) {
        std::vector<std::string> args = {"imagecheck"};
        args.insert(args.end(), words.begin(), words.end());
        const OptionScan scan = scan_connection_options(args);
        FUZZ_CHECK(scan.debug_option == 0 || scan.debug_option == 'd' || scan.debug_option == 'D',
                   "only -d and -D are debug options");
        if (!scan.command_option.empty()) {
            FUZZ_CHECK(scan.command_option[0] == '-', "a misplaced option is an option word");
            FUZZ_CHECK(misplaced_option_error(args, scan).find(scan.command_option) != std::string::npos,
                       "the usage error names the misplaced option");
        }
        return 0;
    }
    const CommandParse p = parse_command(words);
    if (!p.ok) {
        FUZZ_CHECK(!p.error.empty(), "a refused command says why");
    } else {
        const CommandRequest &r = p.request;
        for (size_t i = 1; i < r.agents.size(); ++i)
            FUZZ_CHECK(r.agents[i].size() < 2 || r.agents[i][0] != '-', "no option is taken for an agent");
        switch (r.kind) {
        case CommandKind::check:
            FUZZ_CHECK(!r.uri.empty() && r.uri.size() <= 255, "check names a URI of 1..255 bytes");
            FUZZ_CHECK(r.timeout_seconds > 0 && r.timeout_seconds <= kMaxTimeoutSeconds, "timeout in range");
            FUZZ_CHECK(r.jobs >= 1 && r.jobs <= 512, "1 to 512 agents at once");
            break;
        case CommandKind::show:
        case CommandKind::remove:
            FUZZ_CHECK(r.index >= 1, "show and delete name an index");
            break;
        case CommandKind::list:
        case CommandKind::cleanup:
            break;
        }
    }
    for (const std::string &w : words) {
        uint32_t index = 0;
        const bool ok = parse_index(w, &index);
        const auto expected = documented_index(w);
        FUZZ_CHECK(ok == expected.has_value() && (!ok || index == *expected), "an index is plain decimal 1..2^32-1");
    }
    return 0;
}
