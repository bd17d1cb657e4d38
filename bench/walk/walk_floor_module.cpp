// libimgchk_walk_floor.so: a bench-only MIB module, the floor of the walk
// benchmark. snmpd loads it beside the image-check module with
//
//     dlmod imgchk_walk_floor /path/to/libimgchk_walk_floor.so
//
// It serves a table shaped like the image-check results table, from memory:
// R' = 1.3.6.1.4.1.E.9.99991, columns R'.1.1.2.1.{3,4,5,6} over the key
// index.featureIndex.capIndex, registered through the same old-style
// interface (register_mib with struct variable7 rows and one FindVarMethod).
// There is no request channel: the difference between walking this table and
// walking the real one is what the channel and the check service add per
// value.
//
// For telling where that difference goes, the same rows are also served at
// R'' = 1.3.6.1.4.1.E.9.99992 with one raw SOCK_SEQPACKET round trip per
// value (a 1360-byte datagram, what a results read moves each way, to a
// child process that echoes it): walking R'' costs what the in-memory table costs
// plus a bare round trip made from inside the agent, where the module makes
// its channel calls.
//
// The rows are the findings imagecheckd reports when an image lacks every
// feature of a catalog written by bench/bench.py: features
// "feature-<f>" (featureIndex 20001 + f) of 100 capabilities "cap-<c>"
// (capIndex c, 1..100; odd ones strict, even ones loose), with the texts the
// check engine writes for an absent feature. bench.py compares both walks
// value by value, so the floor serves exactly what the module serves.
//
// Platform settings: bench.walk.rows (number of findings, default 10000,
// 1..1000000), bench.walk.index (their operation index, default 1) and
// bench.walk.echo (1: also serve R'' and start its echo child, the default;
// 0: R' only).
// Not for the device: nothing in the product loads it.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "platform_settings.h"

#ifndef IMGCHK_ENTERPRISE_NUMBER
#error "IMGCHK_ENTERPRISE_NUMBER must be set by the build"
#endif

#define WALK_FLOOR_EXPORT __attribute__((visibility("default")))

namespace {

constexpr uint32_t kCapsPerFeature = 100;
constexpr uint32_t kFirstFeatureIndex = 20001;
constexpr size_t kIndexArcs = 3;
// The agent's result text fields are at most this long, as in the module.
constexpr size_t kTextMax = 254;
constexpr size_t kJoinedMax = 511;

// Column magic numbers, as in the image-check module.
constexpr u_char kMagicFeatureName = 11;
constexpr u_char kMagicCapText = 12;
constexpr u_char kMagicCapReq = 13;
constexpr u_char kMagicDescr = 14;

constexpr int32_t kStrict = 1;
constexpr int32_t kLoose = 2;

// One results read: the 64-byte frame header and the 1296-byte record.
constexpr size_t kEchoDatagramSize = 1360;
constexpr int kEchoWaitSeconds = 1;

struct Row {
    uint32_t index;
    uint32_t feature_index;
    uint32_t cap_index;
    int32_t cap_req;
    std::string feature_name;
    std::string cap_text;
    std::string descr;  // "<descr>. <detail>", as the module joins them
};

std::vector<Row> g_rows;

// The echo child of R'': its socket and process, -1 when not running.
int g_echo_fd = -1;
pid_t g_echo_child = -1;

std::tuple<uint32_t, uint32_t, uint32_t> key_of(const Row &row) {
    return {row.index, row.feature_index, row.cap_index};
}

std::string bounded(std::string text, size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

// The findings of an image that lacks every feature, in key order.
std::vector<Row> make_rows(uint32_t index, size_t count) {
    std::vector<Row> rows;
    rows.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint32_t f = static_cast<uint32_t>(i / kCapsPerFeature);
        const uint32_t c = static_cast<uint32_t>(i % kCapsPerFeature) + 1;
        const std::string feature = "feature-" + std::to_string(f);
        const std::string cap = "cap-" + std::to_string(c);
        const bool strict = c % 2 == 1;
        const std::string detail =
            strict ? "Disable " + cap + " of " + feature + " before the upgrade: the image does not provide " + feature
                   : "After the upgrade " + feature + " no longer runs, so " + cap + " is gone; nothing to disable";
        rows.push_back(Row{index, kFirstFeatureIndex + f, c, strict ? kStrict : kLoose, bounded(feature, kTextMax),
                           bounded(cap, kTextMax),
                           bounded(bounded("Image lacks feature " + feature, kTextMax) + ". " + detail, kJoinedMax)});
    }
    return rows;
}

// The row an agent request names: for an exact read the row with exactly the
// three arcs after the column; for a read next the first row after the arcs
// there are (none or a shorter key: the first row at or after it).
const Row *find_row(const oid *column, size_t column_length, const oid *name, size_t length, int exact) {
    uint32_t key[kIndexArcs] = {0, 0, 0};
    size_t given = 0;
    if (length > column_length && snmp_oid_compare(name, column_length, column, column_length) == 0) {
        given = std::min(length - column_length, kIndexArcs);
        for (size_t i = 0; i < given; ++i) key[i] = static_cast<uint32_t>(name[column_length + i]);
    } else if (length >= column_length && snmp_oid_compare(name, length, column, column_length) > 0) {
        return nullptr;  // past this column
    }
    const auto wanted = std::make_tuple(key[0], key[1], key[2]);
    const auto before = [](const Row &row, const std::tuple<uint32_t, uint32_t, uint32_t> &k) { return key_of(row) < k; };
    const auto it = std::lower_bound(g_rows.begin(), g_rows.end(), wanted, before);
    if (exact) {
        if (length != column_length + kIndexArcs || it == g_rows.end() || key_of(*it) != wanted) return nullptr;
        return &*it;
    }
    // A read next of a full key moves past it; a shorter key (or none) has
    // no row of its own, so the first row at or after it is the answer.
    auto next = it;
    if (given == kIndexArcs && next != g_rows.end() && key_of(*next) == wanted) ++next;
    return next == g_rows.end() ? nullptr : &*next;
}

// The child's loop: echo every datagram until the agent hangs up (or dies,
// or stays silent for a minute).
[[noreturn]] void echo_child(int fd) {
    unsigned char buffer[kEchoDatagramSize * 2];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) ::_exit(0);
        if (::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) ::_exit(1);
    }
}

bool start_echo() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const pid_t agent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != agent) ::_exit(0);
        timeval idle{60, 0};
        ::setsockopt(pair[1], SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
        echo_child(pair[1]);
    }
    ::close(pair[1]);
    timeval bound{kEchoWaitSeconds, 0};
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    g_echo_fd = pair[0];
    g_echo_child = child;
    return true;
}

void stop_echo() {
    if (g_echo_fd >= 0) ::close(g_echo_fd);
    g_echo_fd = -1;
    if (g_echo_child > 0) ::waitpid(g_echo_child, nullptr, 0);
    g_echo_child = -1;
}

// One bare round trip to the echo child.
bool echo_round_trip() {
    unsigned char out[kEchoDatagramSize] = {'C', 'M', 'I', '1'};
    unsigned char in[kEchoDatagramSize * 2];
    if (g_echo_fd < 0) return false;
    if (::send(g_echo_fd, out, sizeof out, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof out)) return false;
    return ::recv(g_echo_fd, in, sizeof in, 0) == static_cast<ssize_t>(sizeof out);
}

u_char *answer_row(struct variable *vp, oid *name, size_t *length, int exact, size_t *var_len,
                   WriteMethod **write_method) {
    *write_method = nullptr;
    if (vp->namelen + kIndexArcs > MAX_OID_LEN) return nullptr;
    const Row *row = find_row(vp->name, vp->namelen, name, *length, exact);
    if (row == nullptr) return nullptr;

    oid answer[MAX_OID_LEN];
    std::copy(vp->name, vp->name + vp->namelen, answer);
    answer[vp->namelen] = row->index;
    answer[vp->namelen + 1] = row->feature_index;
    answer[vp->namelen + 2] = row->cap_index;
    std::copy(answer, answer + vp->namelen + kIndexArcs, name);
    *length = vp->namelen + kIndexArcs;

    switch (vp->magic) {
    case kMagicFeatureName:
        *var_len = row->feature_name.size();
        return reinterpret_cast<u_char *>(const_cast<char *>(row->feature_name.data()));
    case kMagicCapText:
        *var_len = row->cap_text.size();
        return reinterpret_cast<u_char *>(const_cast<char *>(row->cap_text.data()));
    case kMagicCapReq:
        *var_len = sizeof row->cap_req;
        return reinterpret_cast<u_char *>(const_cast<int32_t *>(&row->cap_req));
    case kMagicDescr:
        *var_len = row->descr.size();
        return reinterpret_cast<u_char *>(const_cast<char *>(row->descr.data()));
    default:
        return nullptr;
    }
}

// The agent registers each row under its full OID; each is removed, as the
// image-check module does on unload.
void unregister_table(oid *base_oid, size_t base, const struct variable7 *rows, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        oid column[MAX_OID_LEN];
        std::copy(base_oid, base_oid + base, column);
        std::copy(rows[i].name, rows[i].name + rows[i].namelen, column + base);
        unregister_mib(column, base + rows[i].namelen);
    }
    unregister_mib(base_oid, base);
}

}  // namespace

extern "C" {

u_char *var_imgchk_walk_floor(struct variable *vp, oid *name, size_t *length, int exact, size_t *var_len,
                              WriteMethod **write_method);
u_char *var_imgchk_walk_echo(struct variable *vp, oid *name, size_t *length, int exact, size_t *var_len,
                             WriteMethod **write_method);

WALK_FLOOR_EXPORT oid imgchk_walk_floor_oid[] = {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99991};
WALK_FLOOR_EXPORT oid imgchk_walk_echo_oid[] = {1, 3, 6, 1, 4, 1, IMGCHK_ENTERPRISE_NUMBER, 9, 99992};

WALK_FLOOR_EXPORT struct variable7 imgchk_walk_floor_variables[] = {
    {kMagicFeatureName, ASN_OCTET_STR, RONLY, var_imgchk_walk_floor, 5, {1, 1, 2, 1, 3}},
    {kMagicCapText, ASN_OCTET_STR, RONLY, var_imgchk_walk_floor, 5, {1, 1, 2, 1, 4}},
    {kMagicCapReq, ASN_INTEGER, RONLY, var_imgchk_walk_floor, 5, {1, 1, 2, 1, 5}},
    {kMagicDescr, ASN_OCTET_STR, RONLY, var_imgchk_walk_floor, 5, {1, 1, 2, 1, 6}},
};

WALK_FLOOR_EXPORT struct variable7 imgchk_walk_echo_variables[] = {
    {kMagicFeatureName, ASN_OCTET_STR, RONLY, var_imgchk_walk_echo, 5, {1, 1, 2, 1, 3}},
    {kMagicCapText, ASN_OCTET_STR, RONLY, var_imgchk_walk_echo, 5, {1, 1, 2, 1, 4}},
    {kMagicCapReq, ASN_INTEGER, RONLY, var_imgchk_walk_echo, 5, {1, 1, 2, 1, 5}},
    {kMagicDescr, ASN_OCTET_STR, RONLY, var_imgchk_walk_echo, 5, {1, 1, 2, 1, 6}},
};

u_char *var_imgchk_walk_floor(struct variable *vp, oid *name, size_t *length, int exact, size_t *var_len,
                              WriteMethod **write_method) {
    return answer_row(vp, name, length, exact, var_len, write_method);
}

// A failed round trip answers nothing, so the walk comes up short and the
// benchmark notices.
u_char *var_imgchk_walk_echo(struct variable *vp, oid *name, size_t *length, int exact, size_t *var_len,
                             WriteMethod **write_method) {
    if (!echo_round_trip()) return nullptr;
    return answer_row(vp, name, length, exact, var_len, write_method);
}

WALK_FLOOR_EXPORT void init_imgchk_walk_floor(void) {
    const auto rows = platform::setting_int("bench.walk.rows");
    const auto index = platform::setting_int("bench.walk.index");
    const bool echo = platform::setting_int("bench.walk.echo") == 1;
    g_rows = make_rows(static_cast<uint32_t>(index), static_cast<size_t>(rows));
    REGISTER_MIB("imgchk_walk_floor", imgchk_walk_floor_variables, variable7, imgchk_walk_floor_oid);
    if (echo) {
        if (start_echo()) {
            REGISTER_MIB("imgchk_walk_echo", imgchk_walk_echo_variables, variable7, imgchk_walk_echo_oid);
        } else {
            snmp_log(LOG_ERR, "imgchk_walk_floor: cannot start the echo child: %s\n", std::strerror(errno));
        }
    }
    snmp_log(LOG_INFO, "imgchk_walk_floor: %zu rows of operation %lld%s\n", g_rows.size(),
             static_cast<long long>(index), g_echo_fd >= 0 ? ", echo table served" : "");
}

WALK_FLOOR_EXPORT void deinit_imgchk_walk_floor(void) {
    constexpr size_t base = sizeof imgchk_walk_floor_oid / sizeof(oid);
    unregister_table(imgchk_walk_floor_oid, base, imgchk_walk_floor_variables,
                     sizeof imgchk_walk_floor_variables / sizeof imgchk_walk_floor_variables[0]);
    if (g_echo_fd >= 0)
        unregister_table(imgchk_walk_echo_oid, base, imgchk_walk_echo_variables,
                         sizeof imgchk_walk_echo_variables / sizeof imgchk_walk_echo_variables[0]);
    stop_echo();
    g_rows.clear();
}

}  // extern "C"
