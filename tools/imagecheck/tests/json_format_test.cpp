// JSON output: string escaping of whatever octets the agent sends, and the
// shape of the check and list objects.
#include <gtest/gtest.h>

#include "json_format.h"

namespace imagecheck {
namespace {

struct EscapeCase {
    const char *name;
    std::string in;
    std::string out;
};

const EscapeCase kEscapes[] = {
    {"plain", "ospf", "\"ospf\""},
    {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
    {"short escapes", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
    {"other controls and DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
    {"NUL inside", std::string("a\0b", 3), "\"a\\u0000b\""},
    {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
    {"lone continuation byte", "a\x80z", "\"a\\ufffdz\""},
    {"cut sequence at the end", "a\xe2\x82", "\"a\\ufffd\\ufffd\""},
    {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
    {"overlong three bytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
    {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    {"Latin-1 byte", "\xe9t\xe9", "\"\\ufffdt\\ufffd\""},
};

TEST(JsonString, Escapes) {
    for (const EscapeCase &c : kEscapes) EXPECT_EQ(json_string(c.in), c.out) << c.name;
}

TEST(ReportJson, CheckWithFindings) {
    CheckReport r;
    r.index = 4294967295u;
    r.uri = "flash:images/a.img";
    r.image_path = "/var/lib/vorlan/flash/images/a.img";
    r.status = 3;
    r.findings.push_back({1002, 3, "bgp", "flowspec", 1, "Image lacks \"flowspec\". Disable it"});
    r.findings.push_back({1001, 2, "ospf", "bfd", 2, "x"});
    EXPECT_EQ(report_json(r),
              "{\"index\":4294967295,\"uri\":\"flash:images/a.img\",\"imagePath\":\"/var/lib/vorlan/flash/images/"
              "a.img\",\"status\":\"incompatible\",\"statusValue\":3,\"findings\":[{\"featureIndex\":1002,"
              "\"featureName\":\"bgp\",\"capIndex\":3,\"capText\":\"flowspec\",\"requirement\":\"strict\","
              "\"requirementValue\":1,\"description\":\"Image lacks \\\"flowspec\\\". Disable it\"},"
              "{\"featureIndex\":1001,\"featureName\":\"ospf\",\"capIndex\":2,\"capText\":\"bfd\",\"requirement\":"
              "\"loose\",\"requirementValue\":2,\"description\":\"x\"}]}");
}

TEST(ReportJson, ShownCheckHasNullUriAndUnknownValuesStayNumbers) {
    CheckReport r;
    r.index = 2;
    r.status = 9;
    r.findings.push_back({1, 1, "", "", 0, ""});
    EXPECT_EQ(report_json(r),
              "{\"index\":2,\"uri\":null,\"imagePath\":\"\",\"status\":\"unknown(9)\",\"statusValue\":9,"
              "\"findings\":[{\"featureIndex\":1,\"featureName\":\"\",\"capIndex\":1,\"capText\":\"\","
              "\"requirement\":\"unknown(0)\",\"requirementValue\":0,\"description\":\"\"}]}");
}

TEST(ListJson, EmptyAndTwo) {
    EXPECT_EQ(list_json({}), "{\"checks\":[]}");
    EXPECT_EQ(list_json({{1, 1, "/a"}, {7, 4, "/b\n"}}),
              "{\"checks\":[{\"index\":1,\"status\":\"inProgress\",\"statusValue\":1,\"imagePath\":\"/a\"},"
              "{\"index\":7,\"status\":\"failed\",\"statusValue\":4,\"imagePath\":\"/b\\n\"}]}");
}

}  // namespace
}  // namespace imagecheck
