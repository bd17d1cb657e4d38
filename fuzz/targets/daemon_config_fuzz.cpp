// Fuzz target: imagecheckd's own configuration (parse_daemon_config) and
// command line (parse_command_line).
//
// Input: u8 bit 0 chooses: 0 the rest is config text; 1 the rest is a
// command line, arguments separated by NUL bytes (at most 16).
//
// Properties: a config that is accepted holds every number inside its
// range and a catalog path of 1..4095 bytes; a refused one says why and
// leaves the previous config exactly as it was. A refused command line says
// why; an accepted one holds paths of at most 4095 bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_config.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

using namespace imagecheckd;

namespace {

constexpr size_t kMaxArguments = 16;
constexpr size_t kMaxPathBytes = 4095;

bool same(const DaemonConfig &a, const DaemonConfig &b) {
    return a.catalog == b.catalog && a.max_operations == b.max_operations && a.workers == b.workers &&
           a.max_findings == b.max_findings && a.max_clients == b.max_clients;
}

void config_text(std::string_view text) {
    DaemonConfig config;
    config.catalog = "/before";
    config.workers = 3;
    const DaemonConfig before = config;
    std::string error;
    if (!parse_daemon_config(text, &config, &error)) {
        FUZZ_CHECK(!error.empty(), "a refused config says why");
        FUZZ_CHECK(same(config, before), "a refused config changes nothing");
        return;
    }
    FUZZ_CHECK(!config.catalog.empty() && config.catalog.size() <= kMaxPathBytes, "catalog path length");
    FUZZ_CHECK(config.max_operations >= 1 && config.max_operations <= 1048576, "max_operations in range");
    FUZZ_CHECK(config.workers >= 1 && config.workers <= 64, "workers in range");
    FUZZ_CHECK(config.max_findings >= 1 && config.max_findings <= 1000000, "max_findings in range");
    FUZZ_CHECK(config.max_clients >= 1 && config.max_clients <= 1024, "max_clients in range");
}

void command_line(std::string_view text) {
    std::vector<std::string> args = {"imagecheckd"};
    while (args.size() <= kMaxArguments && !text.empty()) {
        const size_t nul = text.find('\0');
        args.emplace_back(text.substr(0, nul));
        text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
    }
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    CommandLine out;
    std::string error;
    if (!parse_command_line(static_cast<int>(args.size()), argv.data(), &out, &error)) {
        FUZZ_CHECK(!error.empty(), "a refused command line says why");
        return;
    }
    FUZZ_CHECK(out.config_path.size() <= kMaxPathBytes && out.socket_path.size() <= kMaxPathBytes, "path lengths");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    if (in.flag()) {
        command_line(in.rest());
    } else {
        config_text(in.rest());
    }
    return 0;
}
