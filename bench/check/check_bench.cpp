// How long check_image takes against a catalog of 1,000 to 100,000 running
// capabilities, against the floor of reading and parsing its image's
// manifest with the same JSON library, and how long load_catalog takes to
// read such a catalog.
//
// The synthetic device runs features of 100 capabilities each (half strict,
// half loose). The image, written once to a temporary file, carries every
// feature with all its capabilities (no findings), with every second one (a
// finding for half of them), or no feature at all (a finding for each).
// Each iteration is a whole check: open (beneath its storage root, the
// temporary directory), read and parse the image, compare, build and sort
// the findings.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalog.h"
#include "check_engine.h"
#include "file_snapshot.h"
#include "engine_limits.h"
#include "image_manifest.h"
#include "operation_store.h"

namespace {

using namespace imagecheckd;

constexpr std::size_t kCapsPerFeature = 100;

std::string feature_name(std::size_t f) {
    return "feature-" + std::to_string(f);
}
std::string cap_name(std::size_t c) {
    return "cap-" + std::to_string(c);
}

Catalog make_catalog(std::size_t capabilities) {
    Catalog catalog;
    for (std::size_t f = 0; f * kCapsPerFeature < capabilities; ++f) {
        CatalogFeature feature{static_cast<uint32_t>(1001 + f), feature_name(f), {}};
        for (std::size_t c = 0; c < kCapsPerFeature; ++c) {
            const auto req = c % 2 == 0 ? CapRequirement::Strict : CapRequirement::Loose;
            feature.capabilities.push_back({static_cast<uint32_t>(c + 1), cap_name(c), req});
        }
        catalog.features.push_back(std::move(feature));
    }
    return catalog;
}

std::string catalog_text(const Catalog &catalog) {
    std::string text = R"({"catalogFormat": 1, "features": [)";
    for (const CatalogFeature &feature : catalog.features) {
        if (&feature != &catalog.features.front()) text += ',';
        text += R"({"featureIndex": )";
        text += std::to_string(feature.feature_index);
        text += R"(, "name": ")";
        text += feature.name;
        text += R"(", "capabilities": [)";
        for (const CatalogCapability &cap : feature.capabilities) {
            if (&cap != &feature.capabilities.front()) text += ',';
            text += R"({"capIndex": )";
            text += std::to_string(cap.cap_index);
            text += R"(, "name": ")";
            text += cap.name;
            text += cap.requirement == CapRequirement::Strict ? R"(", "requirement": "strict"})"
                                                              : R"(", "requirement": "loose"})";
        }
        text += "]}";
    }
    text += "]}";
    return text;
}

// The image's manifest: every feature, keeping the capabilities whose number
// is not a multiple of `skip` (skip 1: no feature at all; 0: keep all).
std::string image_text(const Catalog &catalog, std::size_t skip) {
    std::string manifest = R"({"image":{"name":"bench","version":"1"},"features":[)";
    for (std::size_t f = 0; skip != 1 && f < catalog.features.size(); ++f) {
        if (f != 0) manifest += ',';
        manifest += R"({"name":")";
        manifest += catalog.features[f].name;
        manifest += R"(","capabilities":[)";
        bool first = true;
        for (std::size_t c = 0; c < kCapsPerFeature; ++c) {
            if (skip != 0 && c % skip == 0) continue;
            if (!first) manifest += ',';
            manifest += '"';
            manifest += cap_name(c);
            manifest += '"';
            first = false;
        }
        manifest += "]}";
    }
    manifest += "]}";
    return encode_image_header(kImageFormatVersion, static_cast<uint32_t>(manifest.size())) + manifest +
           "payload, never read";
}

// A temporary directory for the benchmark's files, removed at exit.
const std::string &work_dir() {
    static const struct Dir {
        std::string path;
        Dir() {
            std::string pattern = (std::filesystem::temp_directory_path() / "imgchk-bench-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) std::abort();
            path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } dir;
    return dir.path;
}

std::string write(const std::string &name, const std::string &bytes) {
    const std::string path = work_dir() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// state.range(0): catalog capabilities; state.range(1): image skip (see
// image_text): 0 compatible, 2 half missing, 1 no feature in the image.
void BM_CheckImage(benchmark::State &state) {
    const auto capabilities = static_cast<std::size_t>(state.range(0));
    const auto skip = static_cast<std::size_t>(state.range(1));
    const Catalog catalog = make_catalog(capabilities);
    const std::string image =
        write("image-" + std::to_string(capabilities) + "-" + std::to_string(skip) + ".img", image_text(catalog, skip));
    const std::size_t expected = skip == 0 ? 0 : capabilities / skip;
    const std::vector<platform::UriRoot> roots = {{"flash", work_dir()}};
    const CheckOutcome first = check_image(image, roots, catalog);
    if (first.status == CheckStatus::Failed || first.findings.size() != expected) {
        state.SkipWithError(
            ("unexpected outcome: " + (first.failure.empty() ? std::to_string(first.findings.size()) : first.failure))
                .c_str());
        return;
    }
    for (auto _ : state) {
        CheckOutcome outcome = check_image(image, roots, catalog);
        benchmark::DoNotOptimize(outcome.findings.data());
    }
    state.counters["findings"] = static_cast<double>(expected);
    state.counters["image_bytes"] = static_cast<double>(std::filesystem::file_size(image));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capabilities));
}
BENCHMARK(BM_CheckImage)
    ->ArgNames({"caps", "skip"})
    ->ArgsProduct({{10000, 100000}, {0, 2, 1}})
    ->Unit(benchmark::kMillisecond);
// The check of the compatible image (the largest manifest) against its
// floor: reading the same file (the engine's plain read, the same bytes) and
// parsing its manifest with the same JSON library into the library's
// document tree, and against only validating it (json::accept). The three
// alternate within each iteration, in a rotating order, so the machine's
// load lands on all of them; counters check_ms, parse_ms and validate_ms
// are the means per iteration, check_over_parse their ratio (bench.py's goal:
// at most 1.5).
void BM_CheckOverParse(benchmark::State &state) {
    const auto capabilities = static_cast<std::size_t>(state.range(0));
    const Catalog catalog = make_catalog(capabilities);
    const std::string image = write("floor-" + std::to_string(capabilities) + ".img", image_text(catalog, 0));
    const std::vector<platform::UriRoot> roots = {{"flash", work_dir()}};
    if (check_image(image, roots, catalog).status != CheckStatus::Compatible) {
        state.SkipWithError("the image is not compatible");
        return;
    }
    using Clock = std::chrono::steady_clock;
    Clock::duration spent[3] = {};
    bool ok = true;
    const auto run = [&](int what) {
        const auto start = Clock::now();
        if (what == 0) {
            CheckOutcome outcome = check_image(image, roots, catalog);
            benchmark::DoNotOptimize(outcome.findings.data());
        } else {
            FileSnapshot file;
            std::string error;
            ok = ok && read_file_snapshot(image, kImageHeaderBytes + kMaxManifestBytes, kMaxImageFileBytes, &file,
                                          &error);
            std::size_t length = 0;  // the header's big-endian manifest length
            for (std::size_t i = 8; i < kImageHeaderBytes && i < file.bytes.size(); ++i) {
                length = length << 8 | static_cast<unsigned char>(file.bytes[i]);
            }
            const std::string_view manifest = std::string_view(file.bytes).substr(kImageHeaderBytes, length);
            if (what == 1) {
                nlohmann::json document = nlohmann::json::parse(manifest);
                benchmark::DoNotOptimize(document);
            } else {
                ok = ok && nlohmann::json::accept(manifest);
            }
        }
        spent[what] += Clock::now() - start;
    };
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < 3; ++k) run((first + k) % 3);
        first = (first + 1) % 3;
    }
    if (!ok) {
        state.SkipWithError("the image could not be read or its manifest is not JSON");
        return;
    }
    const auto ms = [&](int what) {
        return std::chrono::duration<double, std::milli>(spent[what]).count() / static_cast<double>(state.iterations());
    };
    state.counters["check_ms"] = ms(0);
    state.counters["parse_ms"] = ms(1);
    state.counters["validate_ms"] = ms(2);
    state.counters["check_over_parse"] = ms(0) / ms(1);
}
BENCHMARK(BM_CheckOverParse)->ArgName("caps")->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LoadCatalog(benchmark::State &state) {
    const auto capabilities = static_cast<std::size_t>(state.range(0));
    const std::string path =
        write("catalog-" + std::to_string(capabilities) + ".json", catalog_text(make_catalog(capabilities)));
    std::string error;
    if (!load_catalog(path, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        auto catalog = load_catalog(path, &error);
        benchmark::DoNotOptimize(catalog);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * capabilities));
}
BENCHMARK(BM_LoadCatalog)->ArgName("caps")->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What imagecheckd's store holds per finding: state.range(0) operations,
// each the outcome of an image that lacks every one of 10,000 capabilities
// (so 10,000 findings each), published into an OperationStore. The heap in
// use (glibc's mallinfo2) is measured before the first ADD and after the
// last publish, so the figure includes each operation's record and image
// name, the findings, and the interned names; the outcomes themselves are
// freed by then. Counter bytes_per_finding; goal at most 100.
void BM_FindingsHeld(benchmark::State &state) {
    constexpr std::size_t kCapabilities = 10000;
    const auto operations = static_cast<uint32_t>(state.range(0));
    const Catalog catalog = make_catalog(kCapabilities);
    const std::string image = write("image-held.img", image_text(catalog, 1));
    const std::vector<platform::UriRoot> roots = {{"flash", work_dir()}};
    const CheckOutcome outcome = check_image(image, roots, catalog);
    if (outcome.findings.size() != kCapabilities) {
        state.SkipWithError("unexpected outcome");
        return;
    }
    double per_finding = 0;
    for (auto _ : state) {
        auto store = std::make_unique<OperationStore>(StoreLimits{operations, kCapabilities, 4000000000u});
        const std::size_t before = mallinfo2().uordblks;
        for (uint32_t index = 1; index <= operations; ++index) {
            store_add(*store, index, image, 1);
            CheckJob job;
            store_take_check(*store, false, &job);
            store_publish(*store, job, outcome);
        }
        const std::size_t after = mallinfo2().uordblks;
        per_finding = static_cast<double>(after - before) / static_cast<double>(operations * kCapabilities);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["bytes_per_finding"] = per_finding;
    state.counters["findings"] = static_cast<double>(operations * kCapabilities);
}
BENCHMARK(BM_FindingsHeld)->ArgName("operations")->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
