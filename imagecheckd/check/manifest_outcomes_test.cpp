// The recorded outcome of every image input the project keeps: the sample
// images, the seeds of the image_manifest and check_image fuzz targets, and
// a fixed set of variants of each (tokens inserted, spans deleted or copied,
// bytes replaced, the header's length kept true), so that the reader's order
// of checks is pinned too (which fault of several is the one reported).
//
// For each input: decode_image's error text, or a digest of what it decoded;
// for the check_image seeds also check_image's status, findings and failure
// text against the seed's catalog. testdata/manifest_outcomes.txt holds the
// lines; IMGCHK_RECORD_OUTCOMES=FILE writes them to FILE instead of comparing
// (for a deliberate change of the format or of a message).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog.h"
#include "check_engine.h"
#include "fuzz_input.h"
#include "image_manifest.h"
#include "test_files.h"

#ifndef IMGCHK_SAMPLES_DIR
#error "IMGCHK_SAMPLES_DIR must name the samples folder"
#endif
#ifndef IMGCHK_FUZZ_CORPUS_DIR
#error "IMGCHK_FUZZ_CORPUS_DIR must name fuzz/corpus"
#endif
#ifndef IMGCHK_TESTDATA_DIR
#error "IMGCHK_TESTDATA_DIR must name imagecheckd/check/testdata"
#endif

namespace imagecheckd {
namespace {

namespace fs = std::filesystem;

constexpr int kVariantsPerInput = 120;

std::string read_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> files_in(const fs::path &dir) {
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

uint64_t fnv1a(std::string_view text, uint64_t hash = 1469598103934665603ull) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
}

// Keeps a text to one line of ASCII: control bytes, bytes past ASCII and
// the backslash as \xNN.
std::string one_line(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '\\') {
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// A text as a line holds it: whole when short, else its start and a digest
// of all of it (the library's parse errors quote the input).
std::string recorded_text(std::string_view text) {
    std::string line = one_line(text);
    if (line.size() <= 100) return line;
    std::ostringstream out;
    out << line.substr(0, 80) << "... digest " << std::hex << fnv1a(text);
    return out.str();
}

std::string decode_outcome(std::string_view image) {
    std::string error;
    const auto manifest = decode_image(image, &error);
    if (!manifest) return "refused: " + recorded_text(error);
    std::string dump = manifest->image_name + '\0' + manifest->image_version + '\0';
    std::size_t caps = 0;
    for (const ImageFeature &feature : manifest->features) {
        dump += feature.name + '\0';
        for (const std::string &cap : feature.capabilities) dump += cap + '\1';
        caps += feature.capabilities.size();
    }
    std::ostringstream line;
    line << "decoded: " << manifest->features.size() << " features, " << caps << " capabilities, digest " << std::hex
         << fnv1a(dump);
    return line.str();
}

// The catalog a check_image seed names (its layout: fuzz/targets/check_image_fuzz.cpp).
Catalog seed_catalog(FuzzInput &in, const Catalog &sample) {
    if (!in.flag()) return sample;
    Catalog catalog;
    const std::size_t features = in.u8() % 5;
    for (std::size_t i = 0; i < features; ++i) {
        CatalogFeature feature;
        feature.feature_index = in.u32();
        feature.name = std::string(in.bytes(in.u8()));
        const std::size_t caps = in.u8() % 5;
        for (std::size_t j = 0; j < caps; ++j) {
            CatalogCapability cap;
            cap.cap_index = in.u32();
            cap.name = std::string(in.bytes(in.u8()));
            cap.requirement = in.flag() ? CapRequirement::Loose : CapRequirement::Strict;
            feature.capabilities.push_back(std::move(cap));
        }
        catalog.features.push_back(std::move(feature));
    }
    return catalog;
}

std::string check_outcome(const CheckOutcome &outcome) {
    std::string dump;
    for (const Finding &f : outcome.findings) {
        dump += std::to_string(f.feature_index) + '.' + std::to_string(f.cap_index) + ' ' +
                std::to_string(static_cast<int>(f.kind)) + ' ' + std::to_string(static_cast<int>(f.cap_req)) + ' ' +
                std::string(f.feature_name) + '\0' + std::string(f.cap_name) + '\n';
    }
    std::ostringstream line;
    line << "check: status " << static_cast<int>(outcome.status) << ", " << outcome.findings.size()
         << " findings, digest " << std::hex << fnv1a(dump);
    if (!outcome.failure.empty()) line << ", failure " << recorded_text(outcome.failure);
    return line.str();
}

// Pieces a variant inserts: the format's member names, every kind of JSON
// value, faults of every kind the reader names.
const std::vector<std::string> kTokens = {
    R"("name")", R"("capabilities")", R"("image")", R"("features")", R"("version")", "{", "}", "[", "]", ",", ":",
    R"("x")", R"("")", "1", "-1", "1.5", "1e999", "null", "true", R"("\u0001")", R"("\u00e9")", "\"\xFF\"",
    R"({"a":1})", "[[[[[[[[[", R"("zz":0,)", R"("aa":0,)", R"("name":"n",)", R"("capabilities":[],)",
    R"({"name":"ospf","capabilities":[]},)", R"("bfd",)", R"("name":"x","name":"y",)", "\"" + std::string(129, 'n') + "\""};

using Ordered = nlohmann::ordered_json;

// Values a structural edit puts in place of a node.
const std::vector<std::string> kValues = {
    "null", "true", "7", "-1", "1.5", R"("")", R"("x")", R"("bfd")", R"("os\u0001pf")", "[]", "{}", R"(["x","x"])",
    R"({"name":"ospf","capabilities":[]})", R"({"name":"x","capabilities":["a","a"]})", R"({"capabilities":7})",
    R"([[[[[[[[[]]]]]]]]])", "\"" + std::string(129, 'n') + "\""};
const std::vector<std::string> kKeys = {"name", "capabilities", "image", "features", "version", "aa", "zz", "Name"};

// Every node of `node`, depth first.
void collect(Ordered &node, std::vector<Ordered *> *nodes) {
    nodes->push_back(&node);
    if (node.is_object()) {
        for (auto &item : node.items()) collect(item.value(), nodes);
    } else if (node.is_array()) {
        for (auto &item : node) collect(item, nodes);
    }
}

// One edit of the document's structure: a node replaced, a member added,
// removed or the members reordered, an array element copied, removed or
// swapped. `random` picks the node and the edit.
void edit_structure(Ordered &document, std::mt19937_64 &random) {
    std::vector<Ordered *> nodes;
    collect(document, &nodes);
    Ordered &node = *nodes[random() % nodes.size()];
    const auto choice = random() % 4;
    if (node.is_object() && choice != 0) {
        Ordered rebuilt = Ordered::object();
        std::vector<std::pair<std::string, Ordered>> members;
        for (auto &item : node.items()) members.emplace_back(item.key(), item.value());
        if (choice == 1) {
            const std::size_t at = random() % (members.size() + 1);
            members.insert(members.begin() + static_cast<std::ptrdiff_t>(at),
                           {kKeys[random() % kKeys.size()], Ordered::parse(kValues[random() % kValues.size()])});
        } else if (choice == 2 && !members.empty()) {
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(random() % members.size()));
        } else {
            std::reverse(members.begin(), members.end());
        }
        for (auto &member : members) {
            if (!rebuilt.contains(member.first)) rebuilt[member.first] = std::move(member.second);
        }
        node = std::move(rebuilt);
    } else if (node.is_array() && !node.empty() && choice != 0) {
        const std::size_t i = random() % node.size();
        const std::size_t j = random() % node.size();
        if (choice == 1) node.insert(node.begin() + static_cast<std::ptrdiff_t>(j), node[i]);
        else if (choice == 2) node.erase(i);
        else std::swap(node[i], node[j]);
    } else {
        node = Ordered::parse(kValues[random() % kValues.size()]);
    }
}

// One edit of the text: a token inserted, a span deleted or copied, a byte replaced.
void edit_text(std::string &manifest, std::mt19937_64 &random) {
    const std::size_t at = manifest.empty() ? 0 : random() % (manifest.size() + 1);
    const std::size_t span = 1 + random() % 8;
    switch (random() % 4) {
        case 0: manifest.insert(at, kTokens[random() % kTokens.size()]); break;
        case 1: manifest.erase(std::min(at, manifest.size()), span); break;
        case 2:
            if (at < manifest.size()) manifest[at] = "{}[],:\"\\ax0"[random() % 11];
            break;
        default: {
            const std::size_t from = manifest.empty() ? 0 : random() % manifest.size();
            manifest.insert(at, manifest.substr(from, span * 4));
        }
    }
}

// Variant `k` of the manifest in `image` (k >= 1): one to three edits of its
// structure (when it is JSON) for even k, of its text for odd k; magic,
// version and payload as they were, the header's length that of the edited
// manifest.
std::string variant(const std::string &image, const std::string &id, int k) {
    std::mt19937_64 random(fnv1a(id + "#" + std::to_string(k)));
    // The manifest as the header bounds it, when it does; the payload after it stays.
    std::size_t length = 0;
    for (std::size_t i = 8; i < 12; ++i) length = (length << 8) | static_cast<unsigned char>(image[i]);
    if (length > image.size() - kImageHeaderBytes) length = image.size() - kImageHeaderBytes;
    std::string manifest = image.substr(kImageHeaderBytes, length);
    const std::string payload = image.substr(kImageHeaderBytes + length);
    const int edits = 1 + static_cast<int>(random() % 3);
    Ordered document = Ordered::parse(manifest, nullptr, false);
    if (k % 2 == 0 && !document.is_discarded()) {
        for (int e = 0; e < edits; ++e) edit_structure(document, random);
        manifest = document.dump();
    } else {
        for (int e = 0; e < edits; ++e) edit_text(manifest, random);
    }
    return image.substr(0, 8) + encode_image_header(0, static_cast<uint32_t>(manifest.size())).substr(8) + manifest +
           payload;
}

class ManifestOutcomes : public TempDirTest {
protected:
    // Appends the lines of one input and of its variants.
    void add(const std::string &id, const std::string &bytes, bool check_seed) {
        add_one(id, bytes, check_seed);
        std::string image = bytes;
        std::string prefix;
        if (check_seed) {
            FuzzInput in(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
            (void)seed_catalog(in, sample_catalog());
            prefix = bytes.substr(0, in.offset);
            image = bytes.substr(in.offset);
        }
        if (image.size() < kImageHeaderBytes) return;
        for (int k = 1; k <= kVariantsPerInput; ++k) {
            add_one(id + "#" + std::to_string(k), prefix + variant(image, id, k), check_seed);
        }
    }

    void add_one(const std::string &id, const std::string &bytes, bool check_seed) {
        if (!check_seed) {
            lines.push_back(id + "\t" + decode_outcome(bytes));
            return;
        }
        FuzzInput in(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        const Catalog catalog = seed_catalog(in, sample_catalog());
        const std::string image(in.rest());
        write_file(path("image.img"), image);
        lines.push_back(id + "\t" + decode_outcome(image) + "; " + check_outcome(check_image(path("image.img"), roots(), catalog)));
    }

    const Catalog &sample_catalog() {
        if (!sample_) {
            std::string error;
            sample_ = load_catalog(std::string(IMGCHK_SAMPLES_DIR) + "/catalog.json", &error);
            EXPECT_TRUE(sample_) << error;
        }
        return *sample_;
    }

    std::vector<std::string> lines;

private:
    std::optional<Catalog> sample_;
};

TEST_F(ManifestOutcomes, EveryInputDecodesAndChecksAsRecorded) {
    const fs::path samples = fs::path(IMGCHK_SAMPLES_DIR) / "images";
    const fs::path corpus = IMGCHK_FUZZ_CORPUS_DIR;
    for (const auto &file : files_in(samples)) add("samples/" + file.filename().string(), read_bytes(file), false);
    for (const auto &file : files_in(corpus / "image_manifest")) {
        add("image_manifest/" + file.filename().string(), read_bytes(file), false);
    }
    for (const auto &file : files_in(corpus / "check_image")) {
        add("check_image/" + file.filename().string(), read_bytes(file), true);
    }

    const fs::path recorded = fs::path(IMGCHK_TESTDATA_DIR) / "manifest_outcomes.txt";
    if (const char *out = std::getenv("IMGCHK_RECORD_OUTCOMES")) {
        std::ofstream file(out, std::ios::binary);
        for (const std::string &line : lines) file << line << '\n';
        ASSERT_TRUE(file.good()) << out;
        GTEST_SKIP() << "recorded " << lines.size() << " outcomes to " << out;
    }
    std::vector<std::string> expected;
    {
        std::istringstream text(read_bytes(recorded));
        for (std::string line; std::getline(text, line);) expected.push_back(line);
    }
    ASSERT_EQ(lines.size(), expected.size()) << "inputs differ from " << recorded;
    int reported = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == expected[i]) continue;
        ADD_FAILURE() << "recorded: " << expected[i] << "\nnow:      " << lines[i];
        if (++reported == 20) break;
    }
}

}  // namespace
}  // namespace imagecheckd
