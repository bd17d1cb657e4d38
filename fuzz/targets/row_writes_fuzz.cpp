// Fuzz target: the two write handlers (set_vorlanImageCheckEntryStatus,
// set_vorlanImageCheckImageName) over the real pending row store, in
// arbitrary sequences of phases, types, lengths, values and indexes, with a
// scripted channel and URI conversion (module_fake_platform.cpp).
//
// The store is bounded as the platform settings allow: at most 4 rows, and
// a row that waits (not active) is dropped 1 s after its wait began. The
// store's clock is the harness's, moved forward by the writes.
//
// Input: up to 64 writes, each:
//   u8  bit 0: handler (0 RowStatus, 1 image name); bits 1-3: phase 0..7
//       (RESERVE1 .. UNDO and two the agent never sends); bits 4-5: the
//       clock moves before the write by 0, 1, 500 or 1000 ms
//   u8  type: 0 INTEGER, 1 OCTET STRING, 2 the column's own, 3 a u8 as given
//   u8  index: 0-5 one of {0, 1, 2, 7, 2^31, 2^32-1}, 6 a u8, 7 a u32
//   u8  OID: 0 column.index, 1 index alone, 2 no arcs (index 0),
//       3 column.u32.index
//   u8  value: 0 a long of an i8, 1 an int32 of an i8, 2 u16 % 300 bytes as
//       given, 3 a long of a u64
//   u8  bit 0: the agent found the row at the service (statP not null)
//   then whatever the fakes read when the handler calls them.
//
// Properties: results are SNMP error codes; only ACTION of the RowStatus
// column talks to the service, with ADD or DELETE of the written index, a
// whole record with a terminated image name and no reply asked, and UNDO of
// that column, with a DELETE of its index exactly when an ADD of that index
// was accepted since the column's last RESERVE1 and not committed; FREE and
// UNDO of the RowStatus column remove the pending row, and no other phase of
// either column adds or removes a row except RESERVE1 of the RowStatus
// column; every pending row holds its own index and a terminated image name.
// The store never holds more than its limit, and resourceUnavailable comes
// only from RESERVE1 of the RowStatus column of a full store; a waiting row
// is gone once it has waited its time (measured by a model that follows each
// row's RowStatus as the harness sees it), and no other row disappears
// between writes. Each input starts with an empty store and a new SET, and
// ends by removing the rows it left, so inputs are independent.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "image_check_mib.h"
#include "module_fake_platform.h"
#include "module_request.h"

namespace {

constexpr size_t kMaxWrites = 64;
constexpr size_t kImageNameRow = 0;
constexpr size_t kEntryStatusRow = 2;
constexpr uint32_t kIndexes[] = {0, 1, 2, 7, 0x80000000u, 0xffffffffu};
constexpr size_t kMaxOctets = 300;
constexpr uint32_t kMaxRows = 4;
constexpr uint64_t kMaxAgeMs = 1000;
constexpr uint64_t kClockSteps[] = {0, 1, 500, 1000};

uint64_t now_ms = 0;
uint64_t harness_clock() { return now_ms; }

// What the harness has seen of a pending row: its RowStatus and when the
// row's wait began (its creation, or a change to a status that waits).
struct SeenRow {
    int32_t entry_status;
    uint64_t since_ms;
};
std::map<uint32_t, SeenRow> seen_rows;

// Indexes whose ADD the service accepted since the RowStatus column's last
// RESERVE1, not committed since: an UNDO of one of them withdraws it.
std::set<uint32_t> added_uncommitted;

bool waits(int32_t entry_status) { return entry_status != 1 && entry_status != 4; }

struct Write {
    bool image_name = false;
    int phase = 0;
    uint64_t clock_step = 0;
    u_char type = 0;
    uint32_t index = 0;
    std::vector<oid> name;
    std::vector<u_char> value;
    bool service_row = false;
};

std::vector<u_char> bytes_of(const void *p, size_t n) {
    const auto *b = static_cast<const u_char *>(p);
    return std::vector<u_char>(b, b + n);
}

Write read_write(FuzzInput &in) {
    Write w;
    const uint8_t op = in.u8();
    w.image_name = (op & 1) != 0;
    w.phase = (op >> 1) & 7;
    w.clock_step = kClockSteps[(op >> 4) & 3];
    const u_char own_type = w.image_name ? ASN_OCTET_STR : ASN_INTEGER;
    switch (in.u8() % 4) {
    case 0: w.type = ASN_INTEGER; break;
    case 1: w.type = ASN_OCTET_STR; break;
    case 2: w.type = own_type; break;
    default: w.type = in.u8(); break;
    }
    const uint8_t index_choice = in.u8() % 8;
    w.index = index_choice < 6 ? kIndexes[index_choice] : index_choice == 6 ? in.u8() : in.u32();

    const struct variable column = fuzzmodule::agent_variable(w.image_name ? kImageNameRow : kEntryStatusRow);
    switch (in.u8() % 4) {
    case 0:
        w.name.assign(column.name, column.name + column.namelen);
        w.name.push_back(w.index);
        break;
    case 1:
        w.name.push_back(w.index);
        break;
    case 2:
        w.index = 0;  // an empty OID names index 0
        break;
    default:
        w.name.assign(column.name, column.name + column.namelen);
        w.name.push_back(in.u32());
        w.name.push_back(w.index);
        break;
    }

    switch (in.u8() % 4) {
    case 0: {
        const long v = static_cast<int8_t>(in.u8());
        w.value = bytes_of(&v, sizeof(v));
        break;
    }
    case 1: {
        const int32_t v = static_cast<int8_t>(in.u8());
        w.value = bytes_of(&v, sizeof(v));
        break;
    }
    case 2: {
        const std::string_view raw = in.bytes(in.u16() % kMaxOctets);
        w.value.assign(raw.begin(), raw.end());
        break;
    }
    default: {
        const long v = static_cast<long>(in.u64());
        w.value = bytes_of(&v, sizeof(v));
        break;
    }
    }
    w.service_row = in.flag();
    return w;
}

bool pending(uint32_t index, ImageCheckOpEntry *row) {
    std::memset(row, 0, sizeof(*row));
    row->index = index;
    return getImageCheckOpEntry(row) == 0;
}

void check_pending_row(uint32_t index) {
    ImageCheckOpEntry row;
    if (!pending(index, &row)) return;
    FUZZ_CHECK(row.index == index, "a pending row holds its own index");
    FUZZ_CHECK(std::memchr(row.imageName, '\0', sizeof(row.imageName)) != nullptr,
               "a pending row's image name ends inside its field");
}

void check_sent(const Write &w, int result) {
    const bool undo = !w.image_name && w.phase == UNDO;
    if (undo) {
        const bool withdraws = added_uncommitted.count(w.index) != 0;
        FUZZ_CHECK(fuzzfake::channel_calls().size() == (withdraws ? 1u : 0u),
                   "UNDO withdraws an accepted ADD of this SET, and nothing else");
        if (withdraws) {
            FUZZ_CHECK(fuzzfake::channel_calls()[0].msg_type == IMGCHK_MSG_DELETE, "an ADD is withdrawn by DELETE");
        }
        added_uncommitted.erase(w.index);
    }
    if (!w.image_name && w.phase == RESERVE1) added_uncommitted.clear();
    if (!w.image_name && w.phase == COMMIT) added_uncommitted.erase(w.index);
    if (!w.image_name && w.phase == ACTION && result == SNMP_ERR_NOERROR && fuzzfake::channel_calls().size() == 1 &&
        fuzzfake::channel_calls()[0].msg_type == IMGCHK_MSG_ADD) {
        added_uncommitted.insert(w.index);
    }
    for (const fuzzfake::ChannelCall &call : fuzzfake::channel_calls()) {
        FUZZ_CHECK(!w.image_name && (w.phase == ACTION || undo),
                   "only ACTION and UNDO of the RowStatus column talk to the service");
        FUZZ_CHECK(call.opcode == MTS_OPC_CONFCHECK_IMAGE_CHECK, "rows travel with request code 7977");
        FUZZ_CHECK(call.msg_type == IMGCHK_MSG_ADD || call.msg_type == IMGCHK_MSG_DELETE, "a write sends ADD or DELETE");
        FUZZ_CHECK(!call.reply_wanted, "a write asks for no reply");
        FUZZ_CHECK(call.request.size() == sizeof(ImageCheckOpEntry), "a row travels as one whole record");
        ImageCheckOpEntry sent;
        std::memcpy(&sent, call.request.data(), sizeof(sent));
        FUZZ_CHECK(ntohl(sent.index) == w.index, "the row sent is the row of the written index");
        FUZZ_CHECK(std::memchr(sent.imageName, '\0', sizeof(sent.imageName)) != nullptr,
                   "the image name sent ends inside its field");
    }
    FUZZ_CHECK(fuzzfake::channel_calls().size() <= 1, "one request per write at most");
}

// Before a write, once the clock has moved: every row seen waiting for its
// whole time is gone, every other row seen is still there, but for a
// settled one (activated or destroyed), which a create into a full store
// may have dropped to make room.
bool settled(int32_t entry_status) { return entry_status == 1 || entry_status == 4 || entry_status == 6; }

void check_ageing() {
    for (auto it = seen_rows.begin(); it != seen_rows.end();) {
        ImageCheckOpEntry row;
        const bool due = waits(it->second.entry_status) && now_ms - it->second.since_ms >= kMaxAgeMs;
        const bool held = pending(it->first, &row);
        if (due) FUZZ_CHECK(!held, "a row that waited its time is dropped");
        else FUZZ_CHECK(held || settled(it->second.entry_status), "a row not due stays, unless it made room");
        it = held ? std::next(it) : seen_rows.erase(it);
    }
}

// After a write: follows the written row's RowStatus.
void see_row(uint32_t index) {
    ImageCheckOpEntry row;
    if (!pending(index, &row)) {
        seen_rows.erase(index);
        return;
    }
    auto found = seen_rows.find(index);
    if (found == seen_rows.end()) {
        seen_rows[index] = {row.entryStatus, now_ms};
    } else if (found->second.entry_status != row.entryStatus) {
        found->second = {row.entryStatus, now_ms};
    }
}

uint32_t rows_held(const std::set<uint32_t> &touched) {
    uint32_t held = 0;
    ImageCheckOpEntry row;
    for (uint32_t index : touched) held += pending(index, &row) ? 1 : 0;
    return held;
}

void write_once(FuzzInput &in, std::set<uint32_t> *touched) {
    Write w = read_write(in);
    touched->insert(w.index);
    now_ms += w.clock_step;
    check_ageing();
    ImageCheckOpEntry row;
    const bool before = pending(w.index, &row);

    int service_row_value = 1;
    u_char *stat = w.service_row ? reinterpret_cast<u_char *>(&service_row_value) : nullptr;
    oid *name = w.name.empty() ? nullptr : w.name.data();
    fuzzfake::clear_calls();
    const int result = w.image_name ? set_vorlanImageCheckImageName(w.phase, w.value.data(), w.type, w.value.size(),
                                                                    stat, name, w.name.size())
                                    : set_vorlanImageCheckEntryStatus(w.phase, w.value.data(), w.type, w.value.size(),
                                                                      stat, name, w.name.size());

    FUZZ_CHECK(result >= SNMP_ERR_NOERROR && result <= SNMP_ERR_INCONSISTENTNAME, "results are SNMP error codes");
    check_sent(w, result);
    const bool after = pending(w.index, &row);
    if (!w.image_name && (w.phase == FREE || w.phase == UNDO)) {
        FUZZ_CHECK(!after, "FREE and UNDO remove the pending row");
    } else if (w.image_name || w.phase != RESERVE1) {
        FUZZ_CHECK(before == after, "only RESERVE1 of the RowStatus column adds or removes rows here");
    }
    if (w.image_name && w.phase == RESERVE2 && result == SNMP_ERR_NOERROR) {
        FUZZ_CHECK(after, "an image name is stored only in a pending row");
    }
    check_pending_row(w.index);
    see_row(w.index);

    const uint32_t held = rows_held(*touched);
    FUZZ_CHECK(held <= kMaxRows, "the store holds no more than its limit");
    if (result == SNMP_ERR_RESOURCEUNAVAILABLE) {
        FUZZ_CHECK(!w.image_name && w.phase == RESERVE1 && !before && !after,
                   "only a new row of the RowStatus column is refused for room");
        FUZZ_CHECK(held == kMaxRows, "a create is refused for room only when the store is full");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool bounded = [] {
        fuzzfake::set_setting("module.pending_rows.max", kMaxRows);
        fuzzfake::set_setting("module.pending_rows.max_age_s", kMaxAgeMs / 1000);
        image_check_op_store_use_clock(harness_clock);
        return true;
    }();
    (void)bounded;
    image_check_op_store_release();  // an empty store, its settings read afresh
    // A RESERVE1 starts a new SET: one refused for its type ends whatever SET
    // an earlier input left unfinished (its accepted ADDs are not withdrawn).
    fuzzfake::use_script(nullptr);
    long no_value = 0;
    set_vorlanImageCheckEntryStatus(RESERVE1, reinterpret_cast<u_char *>(&no_value), ASN_OCTET_STR, sizeof(no_value),
                                    nullptr, nullptr, 0);
    seen_rows.clear();
    added_uncommitted.clear();
    now_ms = 1000000;

    FuzzInput in(data, size);
    fuzzfake::use_script(&in);
    std::set<uint32_t> touched;
    for (size_t i = 0; i < kMaxWrites && !in.empty(); ++i) write_once(in, &touched);
    fuzzfake::use_script(nullptr);

    for (uint32_t index : touched) {
        ImageCheckOpEntry key;
        std::memset(&key, 0, sizeof(key));
        key.index = index;
        deleteImageCheckOpEntry(&key);
        FUZZ_CHECK(!pending(index, &key), "a removed row is gone");
    }
    return 0;
}
