// Registry parsing is line by line over a bounded buffer; nothing in a line
// is trusted until its id and name have passed their checks.
#include "service_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Cuts the next field off the front of `rest`, which then starts at the blank after it; an empty
// result means the line has no more fields. With "1002   bgp" the first call returns "1002" and
// leaves "   bgp".
std::string_view next_field(std::string_view &rest) {
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end);
    return field;
}

bool parse_id(std::string_view text, uint32_t *id) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Checking after each digit keeps the 64-bit value from wrapping on long input: it is at
        // most 4294967295 before the next multiplication. Leading zeros pass, so "00009" is 9.
        if (value > UINT32_MAX) return false;
    }
    if (value == 0) return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

// Empty when the name is acceptable, otherwise why not.
const char *name_problem(std::string_view name) {
    if (name.size() > kRegistryMaxNameBytes) return "name longer than 255 bytes";
    for (char c : name) {
        // Bytes from 0x80 up are refused whether char is signed (they are negative, below 0x21) or
        // unsigned (above 0x7e).
        if (c < 0x21 || c > 0x7e) return "name has a byte that is not printable ASCII";
    }
    return nullptr;
}

}  // namespace

std::map<uint32_t, std::string> parse_service_registry(std::string_view text, std::string *errors) {
    std::map<uint32_t, std::string> names;
    std::map<uint32_t, size_t> first_line;
    size_t line_number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view rest = text.substr(0, end);
        // Without a final newline `end` is npos, and npos + 1 wraps to 0, which would parse the
        // same line for ever; the empty view ends the loop instead.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++line_number;
        auto complain = [&](const std::string &what) {
            if (errors != nullptr) *errors += "line " + std::to_string(line_number) + ": " + what + "\n";
        };

        const std::string_view id_text = next_field(rest);
        if (id_text.empty() || id_text.front() == '#') continue;
        const std::string_view name = next_field(rest);
        const std::string_view after = next_field(rest);
        uint32_t id = 0;
        if (name.empty() || name.front() == '#') {
            complain("expected <id> <name>");
        } else if (!parse_id(id_text, &id)) {
            complain("id is not a decimal number in 1..4294967295");
        } else if (const char *problem = name_problem(name)) {
            complain(problem);
        } else if (!after.empty() && after.front() != '#') {
            // A '#' opens a comment only at the start of a field, so "1003 lldp#x" gives the name
            // "lldp#x".
            complain("unexpected text after the name");
        } else if (auto it = first_line.find(id); it != first_line.end()) {
            // Only accepted lines enter first_line, so a line refused for another reason does not
            // reserve its id.
            complain("id " + std::to_string(id) + " is listed already on line " + std::to_string(it->second));
        } else if (names.size() >= kRegistryMaxEntries) {
            // Tested last, so only a line that would otherwise be added reaches the limit.
            complain("more than " + std::to_string(kRegistryMaxEntries) + " services; this line and the rest are ignored");
            break;
        } else {
            names.emplace(id, std::string(name));
            first_line.emplace(id, line_number);
        }
    }
    return names;
}

ServiceRegistry load_service_registry(const std::string &path, std::string *errors) {
    ServiceRegistry registry;
    auto fail = [&](const std::string &what) {
        if (errors != nullptr) *errors += what + "\n";
        return registry;
    };
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the file
    // type check then refuses.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    // The one extra byte tells a file of exactly the limit from a larger one without reading
    // further.
    std::string text(kRegistryMaxFileBytes + 1, '\0');
    size_t used = 0;
    while (used < text.size()) {
        const ssize_t got = ::read(fd, text.data() + used, text.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(fd);
            return fail(std::string("cannot read: ") + std::strerror(error));
        }
        if (got == 0) break;
        used += static_cast<size_t>(got);
    }
    ::close(fd);
    if (used > kRegistryMaxFileBytes) {
        return fail("larger than " + std::to_string(kRegistryMaxFileBytes) + " bytes; no service names");
    }
    text.resize(used);
    // Bad lines do not make the file unreadable, and an empty file is readable with no names.
    registry.readable = true;
    registry.names = parse_service_registry(text, errors);
    return registry;
}

}  // namespace platform
