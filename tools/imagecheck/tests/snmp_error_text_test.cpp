// Refusals in words, naming the variable they concern.
#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "snmp_error_text.h"

namespace imagecheck {
namespace {

// Builds the two-variable SET that creates a check and tests the wording of an agent's refusal.
// The order matters: the row status is variable 1 and the image name variable 2, and refusal_text
// uses the error index to pick the variable it names. Further tests cover the status names, the
// hints for a refused create and the quoting of values.
std::vector<Varbind> create_set(uint32_t index, const std::string &uri) {
    return {integer_varbind(op_instance(kColEntryStatus, index), kRowCreateAndGo),
            string_varbind(op_instance(kColImageName, index), uri)};
}

struct RefusalCase {
    const char *request;
    long status;
    // Counts from 1. Zero, a negative number or one past the last variable names nothing.
    long error_index;
    std::vector<Varbind> sent;
    std::string expected;
};

// Error index 2 selects the image name and index 1 the row status, which is shown by name and
// number. The GET variable carries no value, so its name stands alone. Index 3 with two variables
// sent must not read past the end of the list.
TEST(RefusalText, NamesTheVariable) {
    const RefusalCase cases[] = {
        {"SET", SNMP_ERR_WRONGVALUE, 2, create_set(3, "flash:../x"),
         "agent refused the SET: wrongValue (vorlanImageCheckImageName.3 = \"flash:../x\")"},
        {"SET", SNMP_ERR_INCONSISTENTVALUE, 1, create_set(3, "flash:a"),
         "agent refused the SET: inconsistentValue (vorlanImageCheckEntryStatus.3 = createAndGo(4))"},
        {"GET", SNMP_ERR_GENERR, 1, {Varbind{op_instance(kColStatus, 5), 0, 0, {}}},
         "agent refused the GET: genErr (vorlanImageCheckStatus.5)"},
        {"SET", SNMP_ERR_GENERR, 0, create_set(3, "x"), "agent refused the SET: genErr"},
        {"SET", SNMP_ERR_GENERR, 3, create_set(3, "x"), "agent refused the SET: genErr"},
        {"SET", 99, -1, {}, "agent refused the SET: error 99"},
    };
    for (const RefusalCase &c : cases)
        EXPECT_EQ(refusal_text(c.request, c.status, c.error_index, c.sent), c.expected);
}

TEST(ErrorStatusName, AllOfRfc3416) {
    EXPECT_EQ(error_status_name(SNMP_ERR_NOERROR), "noError");
    EXPECT_EQ(error_status_name(SNMP_ERR_TOOBIG), "tooBig");
    EXPECT_EQ(error_status_name(SNMP_ERR_NOSUCHNAME), "noSuchName");
    EXPECT_EQ(error_status_name(SNMP_ERR_WRONGLENGTH), "wrongLength");
    EXPECT_EQ(error_status_name(SNMP_ERR_INCONSISTENTVALUE), "inconsistentValue");
    EXPECT_EQ(error_status_name(SNMP_ERR_AUTHORIZATIONERROR), "authorizationError");
    EXPECT_EQ(error_status_name(SNMP_ERR_INCONSISTENTNAME), "inconsistentName");
    // 19 is one above inconsistentName, the last status defined, so it falls back to the number.
    EXPECT_EQ(error_status_name(19), "error 19");
    EXPECT_EQ(error_status_name(-1), "error -1");
}

// What snmpd means by each refusal of the create (noAccess: access control
// refused the write; notWritable: no such object served; SNMPv1's noSuchName:
// either).
TEST(CreateRefusalHint, SaysWhyTheAgentRefused) {
    const struct {
        long status;
        const char *says;
        // Text that would point the user to the wrong cause, such as a missing module when access
        // was denied.
        const char *never;
    } cases[] = {
        {SNMP_ERR_NOACCESS, "does not let these credentials write: a read-only community", "module"},
        {SNMP_ERR_AUTHORIZATIONERROR, "does not let these credentials write", "module"},
        {SNMP_ERR_NOSUCHNAME, "does not let these credentials write, or does not serve the image-check MIB", "view?"},
        {SNMP_ERR_NOTWRITABLE, "does not serve the image-check MIB", "credentials write"},
        {SNMP_ERR_NOCREATION, "is the module loaded there", "credentials write"},
        {SNMP_ERR_GENERR, "is imagecheckd running on udp:r1:161", "credentials"},
    };
    for (const auto &c : cases) {
        const std::string hint = create_refusal_hint(c.status, "udp:r1:161");
        EXPECT_NE(hint.find(c.says), std::string::npos) << c.status << ": " << hint;
        EXPECT_EQ(hint.find(c.never), std::string::npos) << c.status << ": " << hint;
        // rfind with position 0 tests for a prefix: the hint brings its own blank and bracket,
        // ready to follow another message.
        EXPECT_EQ(hint.rfind(" (", 0), 0u) << hint;
    }
    // A wrong value is the fault of the request, not of access or setup, so there is no hint.
    EXPECT_EQ(create_refusal_hint(SNMP_ERR_WRONGVALUE, "r1"), "");
}

TEST(Quoted, EscapesAndCuts) {
    EXPECT_EQ(quoted_text("a\"b\\"), "\"a\\\"b\\\\\"");
    // The length of 5 covers ESC, three printable characters and the newline.
    EXPECT_EQ(quoted_text(std::string("\x1b[2J\n", 5)), "\"\\x1b[2J\\x0a\"");
    EXPECT_EQ(quoted_text("\xff"), "\"\\xff\"");
    // The dots stand outside the closing quote, so they can't be taken for part of the value.
    EXPECT_EQ(quoted_text(std::string(100, 'a'), 4), "\"aaaa\"...");
}

}  // namespace
}  // namespace imagecheck
