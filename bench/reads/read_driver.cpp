// imagecheck_read_driver: calls the module's two read handlers many times, as
// the agent would, so that callgrind can count the instructions of one read
// (bench/reads/callgrind_reads.py runs it and does the counting).
//
// It starts Net-SNMP's agent library, loads libimagecheckmib.so with dlopen
// the way snmpd's dlmod does, and calls get_vorlanImageCheckOpTable and
// get_vorlanImgChkResultsTable directly with the variables the agent would
// pass (full column OIDs). The module reaches the real check service over
// the real channel (channel.socket of VORLAN_PLATFORM_CONF); callgrind only
// sees this process, so the service's own work is not counted.
//
// Phases, each `--reads` calls after `--warmup` uncounted ones:
//   op-get         exact read of the status column of operation --index
//   results-next-C read next along results column C (3, 4, 5, 6), starting
//                  over at the column when the table ends
// Under callgrind (--collect-atstart=no) each phase is collected alone and
// dumped under its name; outside valgrind the markers do nothing and the
// driver prints wall time per read, which is only indicative.
//
// Exit 0 when every read answered, 1 when one did not or the module could not
// be loaded, 2 on a bad command line.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <dlfcn.h>
#include <valgrind/callgrind.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr size_t kRegOidLength = 9;
constexpr size_t kColumnCount = 7;
constexpr u_char kMagicStatus = 5;
constexpr u_char kFirstResultsMagic = 11;

struct Options {
    std::string module;
    uint32_t index = 1;
    long reads = 2000;
    long warmup = 50;
};

[[noreturn]] void usage_error(const char *message, const char *value) {
    std::fprintf(stderr, "imagecheck_read_driver: %s%s%s\n", message, value ? ": " : "", value ? value : "");
    std::fprintf(stderr,
                 "usage: imagecheck_read_driver --module PATH [--index I] [--reads N] [--warmup N]\n"
                 "  the module reaches the service at channel.socket of VORLAN_PLATFORM_CONF\n");
    std::exit(2);
}

long parse_count(const char *text, long min, long max, const char *what) {
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        char message[128];
        std::snprintf(message, sizeof message, "%s must be a number from %ld to %ld", what, min, max);
        usage_error(message, text);
    }
    return value;
}

Options parse_options(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) usage_error("missing value after", argv[i]);
        const char *value = argv[++i];
        if (arg == "--module")
            options.module = value;
        else if (arg == "--index")
            options.index = static_cast<uint32_t>(parse_count(value, 1, 4294967295L, "--index"));
        else if (arg == "--reads")
            options.reads = parse_count(value, 1, 100000000, "--reads");
        else if (arg == "--warmup")
            options.warmup = parse_count(value, 0, 100000000, "--warmup");
        else
            usage_error("unknown option", argv[i - 1]);
    }
    if (options.module.empty()) usage_error("--module is required", nullptr);
    return options;
}

// What the agent hands a read handler: the registered row with its full
// column OID (registration OID + the row's suffix).
struct Column {
    struct variable var;
    FindVarMethod *read;
};

struct Module {
    Column columns[kColumnCount];
};

bool load_module(const std::string &path, Module *module) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "imagecheck_read_driver: cannot load %s: %s\n", path.c_str(), dlerror());
        return false;
    }
    const auto *rows = static_cast<const struct variable7 *>(dlsym(handle, "image_check_variables"));
    const auto *reg = static_cast<const oid *>(dlsym(handle, "image_check_variables_oid"));
    if (rows == nullptr || reg == nullptr) {
        std::fprintf(stderr, "imagecheck_read_driver: %s lacks image_check_variables or image_check_variables_oid\n",
                     path.c_str());
        return false;
    }
    for (size_t i = 0; i < kColumnCount; ++i) {
        Column &c = module->columns[i];
        std::memset(&c.var, 0, sizeof c.var);
        c.var.magic = rows[i].magic;
        c.var.type = rows[i].type;
        c.var.acl = rows[i].acl;
        c.var.findVar = rows[i].findVar;
        std::memcpy(c.var.name, reg, kRegOidLength * sizeof(oid));
        std::memcpy(c.var.name + kRegOidLength, rows[i].name, rows[i].namelen * sizeof(oid));
        c.var.namelen = static_cast<u_char>(kRegOidLength + rows[i].namelen);
        c.read = rows[i].findVar;
    }
    return true;
}

const Column *column_of(const Module &module, u_char magic) {
    for (const Column &c : module.columns) {
        if (c.var.magic == magic) return &c;
    }
    return nullptr;
}

// One exact read of the operation's status; false when it did not answer.
bool read_status(const Column &column, uint32_t index) {
    oid name[MAX_OID_LEN];
    std::memcpy(name, column.var.name, column.var.namelen * sizeof(oid));
    name[column.var.namelen] = index;
    size_t length = column.var.namelen + 1u;
    size_t var_len = 0;
    WriteMethod *write = nullptr;
    auto *var = const_cast<struct variable *>(&column.var);
    return column.read(var, name, &length, 1, &var_len, &write) != nullptr && var_len == sizeof(int32_t);
}

// Walks a results column: `name` holds the last instance answered. Starts
// over at the column when the table ends. False when even the first row does
// not answer.
struct Walk {
    oid name[MAX_OID_LEN];
    size_t length = 0;
};

bool read_next(const Column &column, Walk *walk) {
    auto *var = const_cast<struct variable *>(&column.var);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (walk->length == 0) {
            std::memcpy(walk->name, column.var.name, column.var.namelen * sizeof(oid));
            walk->length = column.var.namelen;
        }
        size_t var_len = 0;
        WriteMethod *write = nullptr;
        if (column.read(var, walk->name, &walk->length, 0, &var_len, &write) != nullptr) return true;
        walk->length = 0;
    }
    return false;
}

using Clock = std::chrono::steady_clock;

// Runs one phase: uncounted warm-up, then the collected reads.
template <typename Read>
bool run_phase(const char *phase, const Options &options, Read read) {
    for (long i = 0; i < options.warmup; ++i) {
        if (!read()) {
            std::fprintf(stderr, "imagecheck_read_driver: %s: a read did not answer\n", phase);
            return false;
        }
    }
    bool ok = true;
    const Clock::time_point start = Clock::now();
    CALLGRIND_TOGGLE_COLLECT;
    for (long i = 0; i < options.reads && ok; ++i) ok = read();
    CALLGRIND_TOGGLE_COLLECT;
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    CALLGRIND_DUMP_STATS_AT(phase);
    if (!ok) {
        std::fprintf(stderr, "imagecheck_read_driver: %s: a read did not answer\n", phase);
        return false;
    }
    std::printf("%-16s %ld reads  %.0f ns per read\n", phase, options.reads, ns / static_cast<double>(options.reads));
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse_options(argc, argv);
    snmp_enable_stderrlog();
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
    if (init_agent("imagecheck_read_driver") != 0) {
        std::fprintf(stderr, "imagecheck_read_driver: init_agent failed\n");
        return 1;
    }
    Module module;
    if (!load_module(options.module, &module)) return 1;

    const Column *status = column_of(module, kMagicStatus);
    if (status == nullptr) {
        std::fprintf(stderr, "imagecheck_read_driver: the module has no status column\n");
        return 1;
    }
    if (!run_phase("op-get", options, [&] { return read_status(*status, options.index); })) return 1;

    for (u_char magic = kFirstResultsMagic; magic < kFirstResultsMagic + 4; ++magic) {
        const Column *column = column_of(module, magic);
        if (column == nullptr) {
            std::fprintf(stderr, "imagecheck_read_driver: the module has no column of magic %u\n", magic);
            return 1;
        }
        const std::string phase = "results-next-" + std::to_string(column->var.name[column->var.namelen - 1]);
        Walk walk;
        if (!run_phase(phase.c_str(), options, [&] { return read_next(*column, &walk); })) return 1;
    }
    return 0;
}
