/*
 * Runs check_image end to end on real files and compares the status, findings and texts that come
 * out. Stored sample images are checked against the sample catalog, broken images are made in a
 * temporary directory, and a small hand-built catalog shows the matching rules. Findings carry
 * keys, names and a kind but no wording, so the tests turn them into text through text_of, which
 * also passes on the outcome's failure string. Findings of a comparison name strings of the
 * catalog, so a test that reads them keeps that catalog alive and unchanged until it is done.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "check_engine.h"
#include "engine_limits.h"
#include "finding_text.h"
#include "image_manifest.h"
#include "test_files.h"

namespace imagecheckd {
namespace {

// The same string serves as the root and as the expected end of a refusal message, so both must
// come from this one normalised form.
const std::string kSamples = std::filesystem::path(IMGCHK_SAMPLES_DIR).lexically_normal().string();
// Defined after kSamples because globals of one file are initialised in order of definition; the
// other way round the root would be built from an unconstructed string.
const std::vector<platform::UriRoot> kSampleRoots = {{"flash", kSamples}};

// A catalog that does not load marks the test as failed with the loader's message, then an empty
// catalog is returned so the caller can carry on without dereferencing an empty optional.
Catalog sample_catalog() {
    std::string error;
    auto catalog = load_catalog(kSamples + "/catalog.json", &error);
    EXPECT_TRUE(catalog) << error;
    return catalog.value_or(Catalog{});
}

// The texts of finding i of an outcome, as a read of it answers them.
FindingText text_of(const CheckOutcome &outcome, std::size_t i) {
    return finding_text(outcome.findings.at(i), outcome.failure);
}

// Checks the full shape of a failed check: one finding with key 1/1 and fixed names, and a detail
// that contains `reason`. The match is on a substring, so callers can leave out the parts that
// vary, such as paths.
void expect_failed(const CheckOutcome &outcome, const std::string &reason) {
    EXPECT_EQ(outcome.status, CheckStatus::Failed);
    // Stops this helper before findings[0] is touched on an empty vector. It returns from the
    // helper alone; the calling test goes on.
    ASSERT_EQ(outcome.findings.size(), 1u);
    const Finding &f = outcome.findings[0];
    EXPECT_EQ(f.feature_index, 1u);
    EXPECT_EQ(f.cap_index, 1u);
    EXPECT_EQ(f.kind, FindingKind::CheckFailed);
    const FindingText t = text_of(outcome, 0);
    EXPECT_EQ(t.feature_name, "imagecheckd");
    EXPECT_EQ(t.cap_text, "image");
    EXPECT_EQ(t.cap_req, CapRequirement::None);
    EXPECT_EQ(t.descr, "Image check failed");
    EXPECT_NE(t.detail.find(reason), std::string::npos) << "detail: " << t.detail;
}

TEST(SampleImages, CompatibleHasNoFindings) {
    const CheckOutcome outcome = check_image(kSamples + "/images/compatible.img", kSampleRoots, sample_catalog());
    EXPECT_EQ(outcome.status, CheckStatus::Compatible);
    EXPECT_TRUE(outcome.findings.empty());
}

// Pins the exact wording as well as the keys, so a change to the texts in finding_text has to be
// repeated here.
TEST(SampleImages, IncompatibleGivesTheDocumentedFindingsInKeyOrder) {
    const Catalog catalog = sample_catalog();  // the findings name its strings
    const CheckOutcome outcome = check_image(kSamples + "/images/incompatible.img", kSampleRoots, catalog);
    EXPECT_EQ(outcome.status, CheckStatus::Incompatible);
    struct Expected {
        uint32_t feature_index, cap_index;
        const char *feature, *cap;
        CapRequirement req;
        const char *descr, *detail;
    };
    // Telemetry is absent from the image as a whole, yet it gives one finding per catalog
    // capability, both with the same descr. The Strict detail then ends in the feature's name,
    // whereas for a feature that is present it ends in "it".
    const Expected expected[] = {
        {1001, 2, "ospf", "bfd", CapRequirement::Loose, "Image lacks capability bfd of ospf",
         "After the upgrade ospf runs without bfd and behaves differently; nothing to disable"},
        {1002, 3, "bgp", "flowspec", CapRequirement::Strict, "Image lacks capability flowspec of bgp",
         "Disable flowspec of bgp before the upgrade: the image does not provide it"},
        {1004, 2, "aaa", "tacacs-plus", CapRequirement::Strict, "Image lacks capability tacacs-plus of aaa",
         "Disable tacacs-plus of aaa before the upgrade: the image does not provide it"},
        {1005, 1, "telemetry", "gnmi-dial-in", CapRequirement::Strict, "Image lacks feature telemetry",
         "Disable gnmi-dial-in of telemetry before the upgrade: the image does not provide telemetry"},
        {1005, 2, "telemetry", "sampled-export", CapRequirement::Loose, "Image lacks feature telemetry",
         "After the upgrade telemetry no longer runs, so sampled-export is gone; nothing to disable"},
    };
    // Must be an ASSERT: the loop below indexes the findings by the length of the expected table.
    ASSERT_EQ(outcome.findings.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const Finding &f = outcome.findings[i];
        EXPECT_EQ(f.feature_index, expected[i].feature_index);
        EXPECT_EQ(f.cap_index, expected[i].cap_index);
        const FindingText t = text_of(outcome, i);
        EXPECT_EQ(t.feature_name, expected[i].feature);
        EXPECT_EQ(t.cap_text, expected[i].cap);
        EXPECT_EQ(t.cap_req, expected[i].req);
        EXPECT_EQ(t.descr, expected[i].descr);
        EXPECT_EQ(t.detail, expected[i].detail);
    }
}

// The temporary catalog may die before the outcome is read, since a failed check puts fixed names
// in its finding and takes nothing from the catalog.
TEST(SampleImages, MalformedFailsWithTheParseError) {
    expect_failed(check_image(kSamples + "/images/malformed.img", kSampleRoots, sample_catalog()), "manifest is not valid JSON");
}

// The broken images: each case makes the file at `path` (or leaves it
// absent) and names a part of the detail the one finding must hold.
struct BrokenImage {
    // Becomes the suffix of the test's name, so it has to be unique among the cases and made of
    // characters GoogleTest accepts there.
    const char *name;
    // May be empty, as in the case that wants no file at all; the test looks before calling,
    // because calling an empty std::function throws.
    std::function<void(const std::string &path)> make;
    // May hold the marks $IMAGE and $ROOT, because the temporary directory is not yet known when
    // the table of cases is built.
    std::string reason;
};

// The lambda keeps its own copy of the content, as it runs long after the argument of this call is
// gone.
std::function<void(const std::string &)> bytes(const std::string &content) {
    return [content](const std::string &path) { write_file(path, content); };
}

// Takes a regular encoded header and overwrites its first four bytes with `magic`, highest byte
// first. For 0x7F454C46, i = 0 shifts by 24 and stores 0x7F, and i = 3 shifts by 0 and stores
// 0x46. Passing 0x56494D47 keeps the proper magic, which leaves the version or the length as the
// only fault.
std::string header(uint32_t magic, uint32_t version, uint32_t length) {
    std::string h = encode_image_header(version, length);
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((magic >> (24 - 8 * i)) & 0xFF);
    return h;
}

const std::string kGoodFeatures = R"({"image": {"name": "vorlan-os", "version": "9.4.0"}, "features": [])";

// Names run from f0 to f(count-1), so no two entries clash. With 4097 entries the manifest is
// roughly 150 KB, well below the 1 MiB manifest limit, so the limit on features is the one that is
// hit.
std::string many_features(std::size_t count) {
    return R"({"image": {"name": "x", "version": "1"}, "features": )" +
           json_list(count,
                     [](std::size_t i) { return R"({"name": "f)" + std::to_string(i) + R"(", "capabilities": []})"; }) +
           "}";
}

// TempDirTest already brings the GoogleTest fixture base, so the parameter is added through
// WithParamInterface and not TestWithParam, which would bring in that base a second time.
class BrokenImageTest : public TempDirTest, public ::testing::WithParamInterface<BrokenImage> {};

TEST_P(BrokenImageTest, FailsWithOneFindingThatSaysWhy) {
    const std::string image = path("image.img");
    if (GetParam().make) GetParam().make(image);
    std::string reason = GetParam().reason;
    // Each mark is replaced once, at its first occurrence; a reason may use both, as the link
    // cases do.
    for (const auto &[mark, value] : {std::pair<std::string, std::string>{"$IMAGE", image}, {"$ROOT", dir()}}) {
        if (const auto at = reason.find(mark); at != std::string::npos) reason.replace(at, mark.size(), value);
    }
    expect_failed(check_image(image, roots(), sample_catalog()), reason);
}

// The cases roughly follow the path of a check: opening, file size, header, then manifest. Some
// also pin which test comes first: OverlongManifest has just 2 bytes after its header but expects
// the message about the limit, so the limit is tested before the end of the file. ShortHeader
// passes the length 7 explicitly because its content holds NUL bytes, at which a plain C string
// would end.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenImageTest,
    ::testing::Values(
        BrokenImage{"Missing", nullptr, "cannot open $IMAGE: No such file or directory"},
        BrokenImage{"Directory", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
                    "$IMAGE is a directory, not a regular file"},
        // Opened for reading with no writer: a blocking open would hang here.
        BrokenImage{"Fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                    "$IMAGE is a FIFO, not a regular file"},
        // Out of the root: refused whatever lies there, nothing of it shown.
        BrokenImage{"DeviceLink", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
                    "$IMAGE is refused: it leads outside its storage root $ROOT"},
        BrokenImage{"FileLink", [](const std::string &p) { ASSERT_EQ(symlink("/etc/passwd", p.c_str()), 0); },
                    "$IMAGE is refused: it leads outside its storage root $ROOT"},
        BrokenImage{"DanglingLink", [](const std::string &p) { ASSERT_EQ(symlink("/nonexistent/x", p.c_str()), 0); },
                    "$IMAGE is refused: it leads outside its storage root $ROOT"},
        BrokenImage{"Oversized",
                    [](const std::string &p) {
                        // truncate then grows the file to 4294967296 + 1 bytes without writing
                        // that much data. The size is refused before anything is read, so the
                        // content plays no part in the result.
                        write_file(p, image_bytes(kGoodFeatures));
                        ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(kMaxImageFileBytes + 1)), 0);
                    },
                    "is 4294967297 bytes, more than the limit of 4294967296 bytes"},
        BrokenImage{"Empty", bytes(""), "the image file is empty"},
        BrokenImage{"ShortHeader", bytes(std::string("VIMG\0\0\0", 7)),
                    "has 7 bytes, too short for the 12-byte header"},
        BrokenImage{"WrongMagic", bytes(header(0x7F454C46, 1, 2) + "{}"),
                    "not an image file: it does not begin with the magic 0x56494D47 (\"VIMG\")"},
        BrokenImage{"UnknownVersion", bytes(header(0x56494D47, 2, 2) + "{}"),
                    "unknown image format version 2 (this check reads version 1)"},
        BrokenImage{"ManifestPastEnd", bytes(header(0x56494D47, 1, 100) + "{}"),
                    "manifest length 100 runs past the end of the file (2 bytes after the header)"},
        BrokenImage{"OverlongManifest", bytes(header(0x56494D47, 1, kMaxManifestBytes + 1) + "{}"),
                    "manifest length 1048577 is more than the limit of 1048576 bytes"},
        BrokenImage{"InvalidJson", bytes(image_bytes("{\"image\": ")), "manifest is not valid JSON: parse error"},
        BrokenImage{"WrongJsonTypes", bytes(image_bytes(R"({"image": {"name": "x", "version": 3}, "features": []})")),
                    "manifest: image.version must be a string, not a number"},
        BrokenImage{"TooDeep", bytes(image_bytes(std::string(40, '[') + std::string(40, ']'))),
                    "manifest nests deeper than 8 levels"},
        BrokenImage{"TooManyFeatures", bytes(image_bytes(many_features(kMaxImageFeatures + 1))),
                    "manifest: features has 4097 entries, more than the limit of 4096"}),
    [](const ::testing::TestParamInfo<BrokenImage> &info) { return info.param.name; });

TEST(CheckImage, EmptyImageNameFails) {
    expect_failed(check_image("", kSampleRoots, sample_catalog()), "no image named");
}

// Shows two different refusals. Here the image does exist, but the only root is a directory it
// does not lie in, so the path is turned down before any open.
TEST(CheckImage, PathInNoStorageRootIsRefusedUnread) {
    expect_failed(check_image(kSamples + "/images/compatible.img", {{"flash", kSamples + "/images/x"}}, Catalog{}),
                  "/images/compatible.img is refused: it lies in none of the storage roots");
    // This path begins with the root's own text, so it passes the split at the root; the refusal
    // comes from the open beneath the root, because ".." climbs out of it even if the rest leads
    // back in.
    expect_failed(check_image(kSamples + "/../samples/images/compatible.img", kSampleRoots, Catalog{}),
                  "is refused: it leads outside its storage root " + kSamples);
}

// Skipped for root, whom permission bits do not stop; the open would succeed and the expected
// error never appear.
TEST_F(TempDirTest, UnreadableImageFails) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    const std::string image = path("locked.img");
    write_file(image, image_bytes(kGoodFeatures));
    ASSERT_EQ(chmod(image.c_str(), 0), 0);
    expect_failed(check_image(image, roots(), sample_catalog()), "Permission denied");
}

// A small catalog and image that show the matching rules.
class MatchingTest : public TempDirTest {
protected:
    // `features` is the JSON text of the features array, which is wrapped here into a whole
    // manifest. The outcome stays readable after the return because its findings name strings of
    // the member catalog_, not of a local.
    CheckOutcome check(const std::string &features) {
        const std::string image = path("image.img");
        write_file(image, image_bytes(R"({"image": {"name": "x", "version": "1"}, "features": )" + features + "}"));
        return check_image(image, roots(), catalog_);
    }
    Catalog catalog_{{
        // Listed out of key order on purpose.
        {20, "bgp", {{2, "flowspec", CapRequirement::Strict}, {1, "add-path", CapRequirement::Loose}}},
        {10, "ospf", {{1, "bfd", CapRequirement::Strict}}},
    }};
};

// The comparison walks the catalog, so what the image has beyond it ("x" of bgp, the whole of
// mpls) gives no finding.
TEST_F(MatchingTest, FeatureAndCapabilityMatchByNameExactly) {
    const CheckOutcome outcome = check(R"([{"name": "ospf", "capabilities": ["bfd"]},
        {"name": "bgp", "capabilities": ["add-path", "flowspec", "x"]},
        {"name": "mpls", "capabilities": ["ldp"]}])");
    EXPECT_EQ(outcome.status, CheckStatus::Compatible);
    EXPECT_TRUE(outcome.findings.empty());

    // Names are compared with case: "OSPF" leaves ospf as a lacking feature (key 10/1, first), and
    // "FlowSpec" leaves flowspec as a lacking capability (key 20/2, second).
    const CheckOutcome different_case = check(
        R"([{"name": "OSPF", "capabilities": ["bfd"]}, {"name": "bgp", "capabilities": ["add-path", "FlowSpec"]}])");
    ASSERT_EQ(different_case.findings.size(), 2u);
    EXPECT_EQ(text_of(different_case, 0).descr, "Image lacks feature ospf");
    EXPECT_EQ(text_of(different_case, 1).cap_text, "flowspec");
    EXPECT_EQ(text_of(different_case, 1).descr, "Image lacks capability flowspec of bgp");
}

TEST_F(MatchingTest, FindingsAreSortedByKey) {
    // With no features in the image, all three catalog capabilities are reported. They are found
    // in the order 20/2, 20/1, 10/1, and the sort turns that into the expected one.
    const CheckOutcome outcome = check("[]");
    EXPECT_EQ(outcome.status, CheckStatus::Incompatible);
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (const Finding &f : outcome.findings) keys.emplace_back(f.feature_index, f.cap_index);
    EXPECT_EQ(keys, (std::vector<std::pair<uint32_t, uint32_t>>{{10, 1}, {20, 1}, {20, 2}}));
}

// A feature listed with an empty capability array still counts as present, so the texts speak of a
// lacking capability and not of a lacking feature. Finding 1 is key 20/1, the Loose add-path.
TEST_F(MatchingTest, FeatureWithoutCapabilitiesLacksThemAll) {
    const CheckOutcome outcome =
        check(R"([{"name": "ospf", "capabilities": []}, {"name": "bgp", "capabilities": []}])");
    ASSERT_EQ(outcome.findings.size(), 3u);
    EXPECT_EQ(text_of(outcome, 0).descr, "Image lacks capability bfd of ospf");
    EXPECT_EQ(text_of(outcome, 1).detail,
              "After the upgrade bgp runs without add-path and behaves differently; nothing to disable");
}

TEST_F(MatchingTest, EmptyCatalogIsCompatibleWithAnything) {
    catalog_ = Catalog{};
    EXPECT_EQ(check("[]").status, CheckStatus::Compatible);
}

TEST_F(MatchingTest, RepeatedKeyInHandBuiltCatalogGivesOneFinding) {
    // This capability has the key 10/1 that bfd of ospf already has. Four findings are made and
    // three remain; the stable sort keeps equal keys in catalog order, so the entry of ospf,
    // listed earlier, is the one kept.
    catalog_.features.push_back({10, "ospf-again", {{1, "te", CapRequirement::Loose}}});
    const CheckOutcome outcome = check("[]");
    ASSERT_EQ(outcome.findings.size(), 3u);
    EXPECT_EQ(outcome.findings[0].feature_name, "ospf");
}

// Sizes are in bytes, not characters, as the limits are.
bool within(const FindingText &f) {
    return f.feature_name.size() <= kFeatureNameBytes && f.cap_text.size() <= kCapTextBytes &&
           f.descr.size() <= kDescrBytes && f.detail.size() <= kDetailBytes && is_valid_utf8(f.feature_name) &&
           is_valid_utf8(f.cap_text) && is_valid_utf8(f.descr) && is_valid_utf8(f.detail);
}

TEST_F(MatchingTest, LongestNamesGiveTextsCutBetweenCharacters) {
    // Names of the longest allowed length, two bytes and 42 three-byte
    // characters: "Image lacks capability <cap> of <feature>" passes its
    // 254 bytes in the middle of a character of the feature name.
    std::string feature = "xy";
    // 2 + 42 * 3 = 128 bytes, which the next line holds against kMaxNameBytes.
    for (int i = 0; i < 42; ++i) feature += "\xE2\x82\xAC";
    ASSERT_EQ(feature.size(), kMaxNameBytes);
    // Changing just the first ASCII byte gives three different names of equal length, so the sums
    // on text lengths hold for each.
    std::string cap = feature;
    cap[0] = 'c';
    std::string other_cap = feature;
    other_cap[0] = 'd';
    catalog_ = Catalog{{{7, feature, {{1, cap, CapRequirement::Strict}, {2, other_cap, CapRequirement::Loose}}}}};
    const std::string in_image = R"([{"name": ")" + feature + R"(", "capabilities": []}])";
    // The first pass lacks the whole feature and the second lacks its capabilities, so with one
    // Strict and one Loose capability the four wordings of a detail are covered.
    for (const std::string &features : {std::string("[]"), in_image}) {
        const CheckOutcome outcome = check(features);
        ASSERT_EQ(outcome.findings.size(), 2u);
        for (std::size_t i = 0; i < outcome.findings.size(); ++i) {
            const FindingText f = text_of(outcome, i);
            EXPECT_TRUE(within(f)) << f.descr << " / " << f.detail;
            EXPECT_EQ(f.feature_name, feature);
        }
    }
    const FindingText lacks_capability = text_of(check(in_image), 0);
    // "Image lacks capability " (23), the capability (128) and " of " (4) take 155 bytes and leave
    // 99 for the feature: "xy" and 32 characters make 98. The next character needs 3 bytes where 1
    // is left, so the text ends at 253.
    EXPECT_EQ(lacks_capability.descr.size(), kDescrBytes - 1);  // the cut left out a whole character
    EXPECT_EQ(lacks_capability.descr.substr(0, 23 + cap.size()), "Image lacks capability " + cap);
}

TEST_F(TempDirTest, FailureDetailIsCutAtACharacterBoundary) {
    // A path of 300 two-byte characters: open fails (name too long) and the
    // detail, which holds the path, is longer than its field.
    std::string image = path("");
    for (int i = 0; i < 300; ++i) image += "\xC3\xA9";
    const CheckOutcome outcome = check_image(image, roots(), Catalog{});
    expect_failed(outcome, "cannot open ");
    EXPECT_TRUE(within(text_of(outcome, 0)));
    // The length of the directory's path decides whether a two-byte character ends exactly at the
    // limit, so both 511 and 510 bytes are right.
    EXPECT_GE(text_of(outcome, 0).detail.size(), kDetailBytes - 1);
}

}  // namespace
}  // namespace imagecheckd
