// JSON output: string escaping of whatever octets the agent sends, and the
// shape of the check and list objects.
#include <gtest/gtest.h>

#include "json_format.h"

namespace imagecheck {
namespace {

#define FFFD "\xef\xbf\xbd"  // U+FFFD REPLACEMENT CHARACTER in UTF-8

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
            ASSERT_GE(rest.size(), 2u);
            rest = rest.substr(1, rest.size() - 2);
            while (rest.rfind(FFFD, 0) == 0) rest.erase(0, 3);
            EXPECT_EQ(rest, "") << c.name;
        } else {
            EXPECT_EQ(json_string(c.in), c.out) << c.name;
        }
    }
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
              "a.img\",\"address\":null,\"status\":\"incompatible\",\"statusValue\":3,\"findings\":[{\"featureIndex\":1002,"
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
              "{\"index\":2,\"uri\":null,\"imagePath\":\"\",\"address\":null,\"status\":\"unknown(9)\",\"statusValue\":9,"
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
