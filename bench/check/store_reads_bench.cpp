// How each read of imagecheckd's store grows with what it holds: a request
// of each kind through handle_request (decode, store lookup, reply record),
// against stores of 10, 1,000 and 100,000 operations holding 10 or 100,000
// findings in all.
//
// Every operation but the last is compatible (no findings); the last holds
// all the findings. So a results read-next from 1.0.0 must get past every
// operation without findings to the first finding of the last one, the case
// that grew with the store when the walk stepped over them one by one.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "check_engine.h"
#include "image_check_wire.h"
#include "operation_store.h"
#include "request_handler.h"

namespace {

using namespace imagecheckd;

constexpr uint32_t kCapsPerFeature = 100;

struct Held {
    std::unique_ptr<OperationStore> store;
    uint32_t operations = 0;
    uint32_t findings = 0;
};

// Built once per size and kept for every read benchmark of that size.
const Held &held(uint32_t operations, uint32_t findings) {
    static std::map<std::pair<uint32_t, uint32_t>, Held> stores;
    Held &h = stores[{operations, findings}];
    if (h.store) return h;
    h.operations = operations;
    h.findings = findings;
    StoreLimits limits{operations, findings, 4000000000u, 86400};
    h.store = std::make_unique<OperationStore>(limits);
    std::vector<std::string> names;
    for (uint32_t f = 0; f <= findings / kCapsPerFeature; ++f) names.push_back("feature-" + std::to_string(f));
    for (uint32_t c = 0; c < kCapsPerFeature; ++c) names.push_back("cap-" + std::to_string(c));
    const size_t caps = names.size() - kCapsPerFeature;
    for (uint32_t index = 1; index <= operations; ++index) {
        store_add(*h.store, index, "/images/bench.img", 1);
        CheckJob job;
        store_take_check(*h.store, false, &job);
        CheckOutcome outcome{CheckStatus::Compatible, {}, {}};
        if (index == operations) {
            outcome.status = CheckStatus::Incompatible;
            for (uint32_t i = 0; i < findings; ++i) {
                outcome.findings.push_back(Finding{1001 + i / kCapsPerFeature, 1 + i % kCapsPerFeature,
                                                   names[i / kCapsPerFeature], names[caps + i % kCapsPerFeature],
                                                   CapRequirement::Strict, FindingKind::FeatureLacking});
            }
        }
        store_publish(*h.store, job, std::move(outcome));
    }
    return h;
}

std::vector<uint8_t> op_request(uint32_t index) {
    ImageCheckOpEntry record{};
    record.index = htonl(index);
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

std::vector<uint8_t> results_request(uint32_t index, uint32_t feature, uint32_t cap) {
    ImgChkResultsEntry record{};
    record.index = htonl(index);
    record.featureIndex = htonl(feature);
    record.capIndex = htonl(cap);
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
}

void run(benchmark::State &state, uint32_t opcode, uint32_t msg_type, const std::vector<uint8_t> &request,
         uint32_t expected_index) {
    const Held &h = held(static_cast<uint32_t>(state.range(0)), static_cast<uint32_t>(state.range(1)));
    const Reply first = handle_request(*h.store, opcode, msg_type, request.data(), request.size());
    uint32_t answered = 0;
    if (first.result == 0) std::memcpy(&answered, first.payload.data(), sizeof answered);
    if (first.result != 0 || ntohl(answered) != expected_index) {
        state.SkipWithError("the read did not find the expected row");
        return;
    }
    for (auto _ : state) {
        Reply reply = handle_request(*h.store, opcode, msg_type, request.data(), request.size());
        benchmark::DoNotOptimize(reply.payload.data());
    }
}

uint32_t ops(const benchmark::State &state) { return static_cast<uint32_t>(state.range(0)); }
uint32_t findings(const benchmark::State &state) { return static_cast<uint32_t>(state.range(1)); }

void BM_ReadOperation(benchmark::State &state) {
    const uint32_t middle = ops(state) / 2;
    run(state, MTS_OPC_CONFCHECK_IMAGE_CHECK, IMGCHK_MSG_GET, op_request(middle), middle);
}

void BM_ReadNextOperation(benchmark::State &state) {
    const uint32_t middle = ops(state) / 2;
    run(state, MTS_OPC_CONFCHECK_IMAGE_CHECK, IMGCHK_MSG_GETNEXT, op_request(middle), middle + 1);
}

// The middle finding of the last operation.
void BM_ReadResult(benchmark::State &state) {
    const uint32_t i = findings(state) / 2;
    run(state, MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT, IMGCHK_MSG_GET,
        results_request(ops(state), 1001 + i / kCapsPerFeature, 1 + i % kCapsPerFeature), ops(state));
}

// From operation 1, which has no findings, past every other one without
// findings, to the first finding of the last.
void BM_ReadNextResult(benchmark::State &state) {
    run(state, MTS_OPC_CONFCHECK_IMAGE_CHECK_RESULT, IMGCHK_MSG_GETNEXT, results_request(1, 0, 0), ops(state));
}

#define STORE_READ_SIZES(bench) \
    BENCHMARK(bench)->ArgNames({"ops", "findings"})->ArgsProduct({{10, 1000, 100000}, {10, 100000}})

STORE_READ_SIZES(BM_ReadOperation);
STORE_READ_SIZES(BM_ReadNextOperation);
STORE_READ_SIZES(BM_ReadResult);
STORE_READ_SIZES(BM_ReadNextResult);

}  // namespace
