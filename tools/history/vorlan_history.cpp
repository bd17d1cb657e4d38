// vorlan-history: prints the platform's event history, oldest record first,
// one line per record (format in platform/trace/history_line.h). It only
// reads the history file and never changes it; records kept unformatted are
// formatted here, with the format the file keeps. A damaged file (records
// that fail their checks, formats of the file's table that fail theirs, or a
// file cut shorter than its slots) is said on standard error after the
// intact records are printed.
//
// Exit status: 0 the history was printed (possibly empty), 1 the file is
// missing, unreadable, not a trace history or damaged, or output failed,
// 2 bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "history_line.h"
#include "imgchk_version.h"
#include "history_ring.h"
#include "trace_config.h"

namespace {

using platform::trace::HistoryRecord;

constexpr int kExitOk = 0;
constexpr int kExitFile = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: vorlan-history [--file PATH] [--class N] [--level N] [--last N]\n"
    "Prints the event history, oldest record first, one line per record:\n"
    "  sequence, local time, pid, class, then level and text of a module record\n"
    "  or the escaped bytes of any other record.\n"
    "  --file PATH  history file (default: setting trace.history.file, else /run/vorlan/trace-history.ring)\n"
    "  --class N    only records of event class N (decimal or 0x hex)\n"
    "  --level N    only module records of level N\n"
    "  --last N     only the newest N of the selected records\n"
    "  --help       this text\n"
    "  --version    the version\n"
    "Numbers are decimal (no leading zero: never octal) or 0x hex.\n"
    "Exit status: 0 printed, 1 missing, foreign or damaged file, 2 bad usage.\n";

struct Options {
    std::optional<std::string> file;
    std::optional<uint32_t> event_class;
    std::optional<uint32_t> level;
    std::optional<uint64_t> last;
    bool help = false;
    bool version = false;
};

std::optional<uint64_t> parse_number(const char *text, uint64_t max) {
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+') return std::nullopt;
    const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (!hex && text[0] == '0' && text[1] != '\0') return std::nullopt;  // 010 is neither 10 nor octal 8
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || value > max) return std::nullopt;
    return value;
}

// Nullopt, after a message on standard error, when the arguments are bad.
std::optional<Options> parse_options(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        const bool takes_value = arg == "--file" || arg == "--class" || arg == "--level" || arg == "--last";
        if (!takes_value) {
            std::fprintf(stderr, "vorlan-history: unknown argument '%s'\n", argv[i]);
            return std::nullopt;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vorlan-history: %s needs a value\n", argv[i]);
            return std::nullopt;
        }
        const char *value = argv[++i];
        if (arg == "--file") {
            if (*value == '\0') {
                std::fprintf(stderr, "vorlan-history: --file needs a path\n");
                return std::nullopt;
            }
            options.file = value;
            continue;
        }
        const auto number = parse_number(value, arg == "--last" ? UINT64_MAX : UINT32_MAX);
        if (!number) {
            std::fprintf(stderr, "vorlan-history: %s '%s' is not a number%s\n", argv[i - 1], value,
                         arg == "--last" ? "" : " in 0..0xffffffff");
            return std::nullopt;
        }
        if (arg == "--class") options.event_class = static_cast<uint32_t>(*number);
        if (arg == "--level") options.level = static_cast<uint32_t>(*number);
        if (arg == "--last") options.last = *number;
    }
    return options;
}

bool selected(const HistoryRecord &record, const Options &options) {
    if (options.event_class && record.event_class != *options.event_class) return false;
    if (options.level && platform::trace::module_record_level(record) != options.level) return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFile;
    }
    if (options->version) {
        std::printf("vorlan-history %s\n", IMGCHK_VERSION);
        return std::fflush(stdout) == 0 ? kExitOk : kExitFile;
    }
    const std::string path = options->file ? *options->file : platform::trace::history_file_from_settings();
    std::string error;
    const auto ring = platform::trace::HistoryRing::open_for_read(path, &error);
    if (!ring) {
        std::fprintf(stderr, "vorlan-history: %s\n", error.c_str());
        return kExitFile;
    }
    platform::trace::HistoryReading reading = ring->read();
    std::vector<HistoryRecord> records;
    for (auto &record : reading.records)
        if (selected(record, *options)) records.push_back(std::move(record));
    size_t first = 0;
    if (options->last && *options->last < records.size()) first = records.size() - *options->last;
    for (size_t i = first; i < records.size(); ++i) {
        const std::string line = platform::trace::history_line(records[i]) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "vorlan-history: cannot write output: %s\n", std::strerror(errno));
        return kExitFile;
    }
    if (reading.damaged != 0)
        std::fprintf(stderr, "vorlan-history: %s: %u damaged record%s skipped\n", path.c_str(), reading.damaged,
                     reading.damaged == 1 ? "" : "s");
    if (reading.damaged_formats != 0)
        std::fprintf(stderr, "vorlan-history: %s: %u damaged format%s in the format table\n", path.c_str(),
                     reading.damaged_formats, reading.damaged_formats == 1 ? "" : "s");
    const bool cut = reading.cut || reading.formats_unreadable;
    if (cut) std::fprintf(stderr, "vorlan-history: %s: trace history file is truncated\n", path.c_str());
    // A file its writers would refuse (a second link, writable by others):
    // what it holds may not be what they recorded.
    const bool distrusted = !ring->distrust().empty();
    if (distrusted)
        std::fprintf(stderr, "vorlan-history: %s: not to be trusted: it %s\n", path.c_str(), ring->distrust().c_str());
    return reading.damaged != 0 || reading.damaged_formats != 0 || cut || distrusted ? kExitFile : kExitOk;
}
