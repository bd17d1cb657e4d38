// Manager-side refusals of image URIs: what the agent would refuse anyway,
// said before anything is sent; what only the device can judge passes.
#include <gtest/gtest.h>

#include "image_uri.h"

namespace imagecheck {
namespace {

TEST(ImageUriRefusal, Cases) {
    const struct {
        std::string uri, refusal_part;  // empty: passes
    } cases[] = {
        {"flash:images/new.img", ""},
        {"BOOTFLASH:/a.img", ""},
        {"usb:///x/y.img", ""},
        {"file:///var/lib/vorlan/flash/a.img", ""},
        {"flash:images/a%20b.img", ""},
        {"flash:images/..hidden.img", ""},  // a name that starts with dots is no dot segment
        {"", "empty"},
        {std::string(256, 'a'), "256 octets long; the agent takes at most 255"},
        {"http://host/a.img", "unknown scheme 'http:' in \"http://host/a.img\": the agent accepts flash:, bootflash:, "
                              "usb: and file:"},
        {"images/new.img", "names no storage area"},
        {"/images/a:b.img", "names no storage area"},
        {"flash:images/../../etc/passwd", "'.' or '..' segment"},
        {"flash:images/%2E%2e/x.img", "'.' or '..' segment"},
        {"flash:./a.img", "'.' or '..' segment"},
        {"flash:images%2fa.img", "encoded separator (%2f)"},
        {"flash:a.img?x=1", "'?' or '#'"},
        {"flash:a\nb.img", "control character"},
    };
    for (const auto &c : cases) {
        const std::string got = image_uri_refusal(c.uri);
        if (c.refusal_part.empty()) {
            EXPECT_EQ(got, "") << c.uri;
        } else {
            EXPECT_NE(got.find(c.refusal_part), std::string::npos) << c.uri << " -> " << got;
            EXPECT_EQ(got.find('\n'), std::string::npos) << c.uri;
        }
    }
}

}  // namespace
}  // namespace imagecheck
