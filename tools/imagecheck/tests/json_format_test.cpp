// JSON output: string escaping of whatever octets the agent sends, and the
// shape of the check and list objects.
#include <gtest/gtest.h>

#include "json_format.h"

namespace imagecheck {
namespace {

// Compares rendered JSON with literal text, so that key order and the choice between null, zero
// and an empty string are fixed along with the values. A table of byte strings goes through
// json_string, while the other tests fill a report or a list and render it with report_json or
// list_json. The last test parses its result instead and looks values up by key. FFFD is a macro
// because the table joins it to neighbouring string literals at compile time.
#define FFFD "\xef\xbf\xbd"  // U+FFFD REPLACEMENT CHARACTER in UTF-8

struct EscapeCase {
    const char *name;
    std::string in;
    // Complete JSON text with its quotes. Since even an empty string renders as two quotes, an
    // empty value here is free to mark the rows checked by the replacement-only rule.
    std::string out;
};

// Inputs holding a NUL need an explicit length, or the string would end there. A literal is split
// after \x9b because a hex escape would otherwise take in the digit 2 that follows. A cut sequence
// gives one replacement for the whole fragment: the two bytes e2 82 become a single U+FFFD.
const EscapeCase kEscapes[] = {
    {"plain", "ospf", "\"ospf\""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
    {"invalid forms never pass (overlong, surrogate, above U+10FFFF)", "\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80", ""},
    {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"C1 controls escaped, CSI included", "\xc2\x9b" "2J\xc2\x80\xc2\x9f", "\"\\u009b2J\\u0080\\u009f\""},
    {"U+00A0 and later kept", "\xc2\xa0\xc2\xbf", "\"\xc2\xa0\xc2\xbf\""},
    {"lone continuation byte", "a\x80z", "\"a" FFFD "z\""},
    {"cut sequence at the end", "a\xe2\x82", "\"a" FFFD "\""},
    {"Latin-1 byte", "\xe9t\xe9", "\"" FFFD "t" FFFD "\""},
};

TEST(JsonString, Escapes) {
    for (const EscapeCase &c : kEscapes) {
        if (c.out.empty()) {  // only replacement characters come out
            std::string rest = json_string(c.in);
            // Stops the test before substr(1) could throw on an empty result, and keeps size() - 2
            // from wrapping around.
            ASSERT_GE(rest.size(), 2u);
            rest = rest.substr(1, rest.size() - 2);
            while (rest.rfind(FFFD, 0) == 0) rest.erase(0, 3);
            // What is left after taking off leading three-byte replacements must be nothing. How
            // many replacements the nine input bytes give is left open.
            EXPECT_EQ(rest, "") << c.name;
        } else {
            EXPECT_EQ(json_string(c.in), c.out) << c.name;
        }
    }
}

TEST(ReportJson, CheckWithFindings) {
    CheckReport r;
    // The largest 32-bit index, which would come out as -1 if it were handled as a signed number.
    r.index = 4294967295u;
    r.uri = "flash:images/a.img";
    r.image_path = "/var/lib/vorlan/flash/images/a.img";
    r.status = 3;
    // The initializer gives both indexes first, then both names, whereas the JSON puts each name
    // right after its index. Feature 1002 is added ahead of 1001 to show that findings keep their
    // order and are not sorted.
    r.findings.push_back({1002, 3, "bgp", "flowspec", 1, "Image lacks \"flowspec\". Disable it"});
    r.findings.push_back({1001, 2, "ospf", "bfd", 2, "x"});
    EXPECT_EQ(report_json(r),
              "{\"index\":4294967295,\"uri\":\"flash:images/a.img\",\"imagePath\":\"/var/lib/vorlan/flash/images/"
              "a.img\",\"address\":null,\"status\":\"incompatible\",\"statusValue\":3,\"startTime\":null,\"endTime\":"
              "null,\"strictCount\":null,"
              "\"looseCount\":null,\"failureReason\":null,\"findings\":[{\"featureIndex\":1002,"
              "\"featureName\":\"bgp\",\"capIndex\":3,\"capText\":\"flowspec\",\"requirement\":\"strict\","
              "\"requirementValue\":1,\"description\":\"Image lacks \\\"flowspec\\\". Disable it\"},"
              "{\"featureIndex\":1001,\"featureName\":\"ospf\",\"capIndex\":2,\"capText\":\"bfd\",\"requirement\":"
              "\"loose\",\"requirementValue\":2,\"description\":\"x\"}]}");
}

// An unset URI becomes null, but an empty image path or feature name stays "". A status of 9 has
// no name, so the text is "unknown(9)" and statusValue still carries the plain 9 for programs.
TEST(ReportJson, ShownCheckHasNullUriAndUnknownValuesStayNumbers) {
    CheckReport r;
    r.index = 2;
    r.status = 9;
    r.findings.push_back({1, 1, "", "", 0, ""});
    EXPECT_EQ(
        report_json(r),
        "{\"index\":2,\"uri\":null,\"imagePath\":\"\",\"address\":null,\"status\":\"unknown(9)\",\"statusValue\":9,"
        "\"startTime\":null,\"endTime\":null,\"strictCount\":null,\"looseCount\":null,\"failureReason\":null,"
        "\"findings\":[{\"featureIndex\":1,\"featureName\":\"\",\"capIndex\":1,\"capText\":\"\","
        "\"requirement\":\"unknown(0)\",\"requirementValue\":0,\"description\":\"\"}]}");
}

// A default summary turns times and counts into null. A present one with no end time gives null
// for endTime alone, and its zero counts print as 0. The 700 milliseconds at the end of the start
// value print as ".7", without trailing zeros.
TEST(ListJson, EmptyAndTwo) {
    EXPECT_EQ(list_json({}), "{\"checks\":[]}");
    // the first from an agent without the summary table, the second in progress
    EXPECT_EQ(list_json({{1, 2, "/a", {}}, {7, 1, "/b\n", {true, 1798217096700, std::nullopt, 0, 0, ""}}}),
              "{\"checks\":[{\"index\":1,\"status\":\"compatible\",\"statusValue\":2,\"imagePath\":\"/a\","
              "\"startTime\":null,\"endTime\":null,\"strictCount\":null,\"looseCount\":null},"
              "{\"index\":7,\"status\":\"inProgress\",\"statusValue\":1,\"imagePath\":\"/b\\n\","
              "\"startTime\":\"2026-12-25T16:44:56.7Z\",\"endTime\":null,\"strictCount\":0,\"looseCount\":0}]}");
}

TEST(ReportJson, SummaryOfAFailedCheck) {
    CheckReport r;
    r.index = 5;
    r.status = 4;
    r.summary = {true, 1798217096700, 1798217097200, 0, 0, "image unreadable"};
    // Parsing also proves that the output is well-formed JSON. The end value is 500 ms after the
    // start, so 56.7 s becomes 57.2 s.
    const nlohmann::json doc = nlohmann::json::parse(report_json(r));
    EXPECT_EQ(doc.at("startTime"), "2026-12-25T16:44:56.7Z");
    EXPECT_EQ(doc.at("endTime"), "2026-12-25T16:44:57.2Z");
    EXPECT_EQ(doc.at("strictCount"), 0);
    EXPECT_EQ(doc.at("looseCount"), 0);
    EXPECT_EQ(doc.at("failureReason"), "image unreadable");
}

}  // namespace
}  // namespace imagecheck
