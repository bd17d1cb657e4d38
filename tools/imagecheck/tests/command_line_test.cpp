// The command's own words after AGENT, and the scan of net-snmp's options.
#include <gtest/gtest.h>

#include "command_line.h"

namespace imagecheck {
namespace {

// One accepted command line: words is what follows the agent, and the other fields are what the
// parsed request must hold.
struct GoodCase {
    const char *name;
    std::vector<std::string> words;
    CommandKind kind;
    std::string uri;
    // 0 for commands that take no index; it can't be mistaken for a given one, as an index of 0 is
    // refused.
    uint32_t index;
    bool keep, json;
    // 60 is the default and is expected even from commands that have no --timeout option.
    double timeout;
};

// Options may stand on either side of the URI, and "--" ends them. Abbreviations work while they
// are unique: "--time" and "--kee" pass here, while "--j" is refused in kBad because --json and
// --jobs both begin so.
const GoodCase kGood[] = {
    {"check", {"check", "flash:images/a.img"}, CommandKind::check, "flash:images/a.img", 0, false, false, 60},
    {"options after the URI", {"check", "flash:a.img", "--keep", "--json", "--timeout", "5"}, CommandKind::check,
     "flash:a.img", 0, true, true, 5},
    {"options before the URI", {"check", "--timeout=0.5", "--keep", "usb:x.img"}, CommandKind::check, "usb:x.img", 0,
     true, false, 0.5},
    {"a URI after --", {"check", "--", "usb:-odd.img"}, CommandKind::check, "usb:-odd.img", 0, false, false, 60},
    {"list", {"list"}, CommandKind::list, "", 0, false, false, 60},
    {"list json", {"list", "--json"}, CommandKind::list, "", 0, false, true, 60},
    {"show", {"show", "12", "--json"}, CommandKind::show, "", 12, false, true, 60},
    {"delete, top index", {"delete", "4294967295"}, CommandKind::remove, "", 4294967295u, false, false, 60},
    {"cleanup", {"cleanup", "--json"}, CommandKind::cleanup, "", 0, false, true, 60},
    {"getopt_long: an abbreviated option", {"check", "usb:x.img", "--time", "7", "--kee"}, CommandKind::check,
     "usb:x.img", 0, true, false, 7},
};

TEST(ParseCommand, AgentsAndFleet) {
    // The operands begin with the agents themselves here, unlike in the table tests, which put
    // "agent" in front.
    const CommandParse one = parse_command({"r1", "check", "flash:a.img"});
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.request.agents, (std::vector<std::string>{"r1"}));
    EXPECT_FALSE(one.request.fleet());
    // A report format is enough to make a fleet run, even with a single agent.
    EXPECT_TRUE(parse_command({"r1", "check", "flash:a.img", "--nagios"}).request.fleet());
    // Everything before the command word is an agent, so the list needs no separator and an
    // address with colons passes whole.
    const CommandParse many = parse_command({"r1", "udp:r2:1161", "check", "flash:a.img", "-j", "4", "--ndjson"});
    ASSERT_TRUE(many.ok) << many.error;
    EXPECT_EQ(many.request.agents.size(), 2u);
    EXPECT_EQ(many.request.jobs, 4u);
    EXPECT_EQ(many.request.format, OutputFormat::ndjson);
    EXPECT_TRUE(many.request.fleet());
    // getopt_long's forms of values: --name=value and -jN
    const CommandParse joined = parse_command({"check", "flash:a.img", "--inventory=fleet.txt", "-j4", "--jobs=8"});
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.request.inventories, (std::vector<std::string>{"fleet.txt"}));
    // Given twice, as -j4 and then --jobs=8, the last one wins.
    EXPECT_EQ(joined.request.jobs, 8u);
    // Neither agent nor inventory is given, and the test reads the job count without asking
    // whether the parse succeeded.
    EXPECT_EQ(parse_command({"check", "flash:a.img", "-j4"}).request.jobs, 4u);
    const CommandParse file = parse_command({"check", "flash:a.img", "--ansible", "hosts.yml", "--group", "core"});
    ASSERT_TRUE(file.ok) << file.error;
    // An inventory takes the place of the agents: the list stays empty and the request still
    // counts as a fleet.
    EXPECT_TRUE(file.request.agents.empty() && file.request.fleet());
    // Only the check command is shown with several agents; list refuses a second one, and the next
    // line shows that it can't do without the first.
    EXPECT_EQ(parse_command({"r1", "r2", "list"}).error, "list works on one agent at a time");
    EXPECT_EQ(parse_command({"list"}).error, "list wants the agent before it");
}

TEST(ParseCommand, CleanupAll) {
    EXPECT_FALSE(parse_command({"a", "cleanup"}).request.all);
    EXPECT_TRUE(parse_command({"a", "cleanup", "--all"}).request.all);
}

TEST(ParseCommand, CleanupOlderThan) {
    // Without the option the age is unset rather than 0, since "0s" is a valid age of its own.
    EXPECT_FALSE(parse_command({"a", "cleanup"}).request.older_than_ms);
    const CommandParse p = parse_command({"a", "cleanup", "--older-than", "1d12h", "--json"});
    ASSERT_TRUE(p.ok) << p.error;
    // One day and twelve hours are 36 hours, or 129600000 ms.
    EXPECT_EQ(p.request.older_than_ms, 36 * 3600000LL);
    EXPECT_TRUE(p.request.json);
    EXPECT_FALSE(p.request.all);
    // Compared as a whole, so the examples and the upper bound in the message are part of what is
    // tested.
    EXPECT_EQ(parse_command({"a", "cleanup", "--older-than=7x"}).error,
              "--older-than wants a duration such as 90s, 30m, 12h, 7d or 1d12h (at most 36500d), not '7x'");
    // The age belongs to cleanup alone, so list refuses it even with a valid duration.
    EXPECT_FALSE(parse_command({"a", "list", "--older-than", "1h"}).ok);
}

// Units must go from larger to smaller, each at most once: "1d2h3m4s" is 86400000 + 7200000 +
// 180000 + 4000 = 93784000 ms, while "12h1d" and "1h1h" are refused. The bound applies to the sum,
// so "36500d" passes and "36500d1s" doesn't.
TEST(ParseDuration, Cases) {
    const struct {
        const char *text;
        int64_t ms;  // -1: refused
    } cases[] = {
        {"90s", 90000},
        {"30m", 1800000},
        {"12h", 43200000},
        {"7d", 604800000},
        {"1d12h", 129600000},
        {"1d2h3m4s", 93784000},
        {"0s", 0},
        {"36500d", 36500LL * 86400000},
        {"36500d1s", -1},     // above the bound
        {"999999999d", -1},   // above the bound, no overflow
        {"9999999999s", -1},  // more digits than a number takes
        {"90", -1},           // no unit
        {"h", -1},            // no number
        {"12h1d", -1},        // smaller unit first
        {"1h1h", -1},         // a unit twice
        {"1.5h", -1},
        {"-1h", -1},
        {"+1h", -1},
        {"1H", -1},
        {"1w", -1},
        {"1 h", -1},
        {"", -1},
    };
    for (const auto &c : cases) {
        // No case expects -7, so a text that is accepted without storing a result is noticed.
        int64_t ms = -7;
        // The sign of the expected value doubles as the expected verdict. Refusal is marked by -1
        // and not 0 because "0s" is accepted. After a refusal the stored value isn't looked at.
        EXPECT_EQ(parse_duration(c.text, &ms), c.ms >= 0) << c.text;
        if (c.ms >= 0) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
}

TEST(ParseCommand, Accepts) {
    for (const GoodCase &c : kGood) {
        std::vector<std::string> operands = {"agent"};
        operands.insert(operands.end(), c.words.begin(), c.words.end());
        const CommandParse p = parse_command(operands);
        // This ends the whole test at the first refused line, since the fields of a failed parse
        // would only add noise; the field checks below let the loop go on.
        ASSERT_TRUE(p.ok) << c.name << ": " << p.error;
        EXPECT_EQ(p.request.kind, c.kind) << c.name;
        EXPECT_EQ(p.request.uri, c.uri) << c.name;
        EXPECT_EQ(p.request.index, c.index) << c.name;
        EXPECT_EQ(p.request.keep, c.keep) << c.name;
        EXPECT_EQ(p.request.json, c.json) << c.name;
        EXPECT_DOUBLE_EQ(p.request.timeout_seconds, c.timeout) << c.name;
    }
}

// One refused command line, again without the agent in front.
struct BadCase {
    const char *name;
    std::vector<std::string> words;
    // A part of the message that is enough to tell this refusal from the others, so the rest can
    // be reworded freely.
    const char *error_part;
};

// Several cases sit one step past a limit: a URI of 256 bytes against 255, 86401 seconds against
// 86400, index 4294967296 against 4294967295. Numbers are plain decimal, so "1e3", "0x10" and "+3"
// are refused. The last three cases have an option where agents are expected; it must be named as
// misplaced and not be used as an agent's address.
const BadCase kBad[] = {
    {"nothing", {}, "no command"},
    {"unknown command", {"run"}, "unknown command 'run'"},
    {"check without URI", {"check"}, "one image URI"},
    {"check with two URIs", {"check", "a", "b"}, "one image URI"},
    {"empty URI", {"check", ""}, "empty"},
    {"URI over 255", {"check", std::string(256, 'a')}, "the agent takes at most 255"},
    {"timeout without value", {"check", "x", "--timeout"}, "needs a number"},
    {"timeout zero", {"check", "x", "--timeout", "0"}, "more than 0"},
    {"timeout negative", {"check", "x", "--timeout", "-3"}, "more than 0"},
    {"timeout words", {"check", "x", "--timeout=soon"}, "not 'soon'"},
    {"timeout too long", {"check", "x", "--timeout", "86401"}, "at most 86400"},
    {"timeout exponent", {"check", "x", "--timeout", "1e3"}, "not '1e3'"},
    {"unknown option", {"check", "x", "--force"}, "no option '--force'"},
    {"URI refused before sending", {"check", "tftp:a.img"}, "unknown scheme 'tftp:'"},
    {"two report formats", {"check", "flash:a", "--csv", "--nagios"}, "choose one of"},
    {"jobs out of range", {"check", "flash:a", "-j", "0"}, "from 1 to 512"},
    {"group without Ansible", {"check", "flash:a", "--group", "core"}, "--ansible inventory"},
    {"inventory without file", {"check", "flash:a", "--inventory"}, "needs a value"},
    {"keep on show", {"show", "1", "--keep"}, "no option '--keep'"},
    {"timeout on delete", {"delete", "1", "--timeout", "3"}, "no option '--timeout'"},
    {"list with operand", {"list", "1"}, "no operands"},
    {"cleanup with operand", {"cleanup", "7"}, "no operands"},
    {"cleanup by age without a duration", {"cleanup", "--older-than"}, "--older-than needs a duration"},
    {"cleanup by age, no unit", {"cleanup", "--older-than", "90"}, "wants a duration such as 90s"},
    {"cleanup by age and --all", {"cleanup", "--all", "--older-than", "2h"}, "do not go together"},
    {"cleanup by age and --all, the other order", {"cleanup", "--older-than=2h", "--all"}, "do not go together"},
    {"all on list", {"list", "--all"}, "no option '--all'"},
    {"show without index", {"show"}, "one operation index"},
    {"index zero", {"show", "0"}, "not an operation index"},
    {"index too big", {"delete", "4294967296"}, "not an operation index"},
    {"index signed", {"show", "+3"}, "not an operation index"},
    {"index hex", {"show", "0x10"}, "not an operation index"},
    {"keep given a value", {"check", "flash:a", "--keep=yes"}, "no option '--keep=yes'"},
    {"ambiguous abbreviation", {"check", "flash:a", "--j", "3"}, "no option '--j'"},
    {"net-snmp option after the agent",
     {"-c", "public", "list"},
     "'-c' comes after the agent 'agent' and was taken for an agent: net-snmp's options go before the agent"},
    {"net-snmp option after the agent, no command", {"-t", "5"}, "'-t' comes after the agent 'agent'"},
    {"command option before the command word",
     {"--json", "list"},
     "'--json' comes after the agent 'agent' and was taken for an agent: the command's options go after the "
     "command word"},
};

// Each line must fail for the reason it was written for, so the message is checked along with the
// verdict.
TEST(ParseCommand, Refuses) {
    for (const BadCase &c : kBad) {
        std::vector<std::string> operands = {"agent"};
        operands.insert(operands.end(), c.words.begin(), c.words.end());
        const CommandParse p = parse_command(operands);
        EXPECT_FALSE(p.ok) << c.name;
        EXPECT_NE(p.error.find(c.error_part), std::string::npos) << c.name << ": " << p.error;
    }
}

// One scan of a full argument list, program name included. The later fields have defaults, so most
// rows end after debug.
struct ScanCase {
    const char *name;
    std::vector<std::string> args;
    bool help;
    // The letter of the debug option that was found, 'd' or 'D', or 0 for none.
    char debug;
    bool version = false, config_help = false;
    // The option is kept as it was typed, and the value is filled only from a separate argument:
    // "--inventory fleet.txt" gives both parts, "--inventory=f" leaves the value empty.
    std::string command_option = "", command_option_value = "";
};

// The scan must know which net-snmp options take a value: in "-c -d -A -h" the second and fourth
// words are values, so neither debug nor help is set. It ends at the first operand or at "--",
// which leaves "-d" and "--help" after the command word alone. "--timeout=5" passes as a net-snmp
// setting, but "--timeout 5" is reported as the command's option.
const ScanCase kScans[] = {
    {"plain v2c", {"imagecheck", "-v2c", "-c", "secret", "host", "list"}, false, 0},
    {"help", {"imagecheck", "--help"}, true, 0},
    {"-h among options", {"imagecheck", "-v", "3", "-h"}, true, 0},
    {"a value that looks like an option", {"imagecheck", "-c", "-d", "-A", "-h", "host", "list"}, false, 0},
    {"joined value", {"imagecheck", "-c-D", "host", "list"}, false, 0},
    {"-d", {"imagecheck", "-v2c", "-d", "-c", "x", "host", "list"}, false, 'd'},
    {"-D with tokens", {"imagecheck", "-Dusm", "host", "list"}, false, 'D'},
    {"-d in a cluster", {"imagecheck", "-dv2c", "host"}, false, 'd'},
    {"command words are not scanned", {"imagecheck", "-c", "x", "host", "check", "-d", "--help"}, false, 0},
    {"after --", {"imagecheck", "--", "-d"}, false, 0},
    {"-V alone", {"imagecheck", "-V"}, false, 0, true},
    {"-V among options", {"imagecheck", "-v2c", "-V", "host", "list"}, false, 0, true},
    {"--version", {"imagecheck", "--version"}, false, 0, true},
    {"-H", {"imagecheck", "-H"}, false, 0, false, true},
    {"an inventory before the agent", {"imagecheck", "--inventory", "fleet.txt", "check", "flash:a"}, false, 0, false,
     false, "--inventory", "fleet.txt"},
    {"--inventory=FILE before the agent", {"imagecheck", "-v2c", "--inventory=f", "check", "flash:a"}, false, 0,
     false, false, "--inventory=f", ""},
    {"-j before the agent", {"imagecheck", "-j", "4", "check", "flash:a"}, false, 0, false, false, "-j", "4"},
    {"--json before the agent", {"imagecheck", "--json", "r1", "list"}, false, 0, false, false, "--json", ""},
    {"snmp.conf's timeout setting", {"imagecheck", "--timeout=5", "r1", "list"}, false, 0},
    {"--timeout without =", {"imagecheck", "--timeout", "5", "r1", "list"}, false, 0, false, false, "--timeout", "5"},
    {"an option's value is no option", {"imagecheck", "-c", "--json", "r1", "list"}, false, 0},
};

// The fields are checked one by one, so a row also shows that nothing else was set: a help request
// must not leave a debug letter behind.
TEST(ScanConnectionOptions, Cases) {
    for (const ScanCase &c : kScans) {
        const OptionScan s = scan_connection_options(c.args);
        EXPECT_EQ(s.help, c.help) << c.name;
        EXPECT_EQ(s.debug_option, c.debug) << c.name;
        EXPECT_EQ(s.version, c.version) << c.name;
        EXPECT_EQ(s.config_help, c.config_help) << c.name;
        EXPECT_EQ(s.command_option, c.command_option) << c.name;
        EXPECT_EQ(s.command_option_value, c.command_option_value) << c.name;
    }
}

// The error is built from the arguments and their scan together, so both calls pass the same list
// to each.
TEST(MisplacedOption, SaysWhatWasTakenForWhatAndWhereItGoes) {
    // The option's value stands where the agent is expected, so the message has to name both the
    // option and the word that is taken for the agent.
    const std::vector<std::string> args = {"imagecheck", "--inventory", "fleet.txt", "check", "flash:a"};
    EXPECT_EQ(misplaced_option_error(args, scan_connection_options(args)),
              "'--inventory' is an option of the command, not of net-snmp: before the agent it goes to net-snmp, "
              "which does not know it, and its value 'fleet.txt' is taken for the agent; write it after the command "
              "word");
    // With nothing after the option, no word could be taken for the agent, and the message shrinks
    // to where the option belongs.
    const std::vector<std::string> alone = {"imagecheck", "--csv"};
    EXPECT_EQ(misplaced_option_error(alone, scan_connection_options(alone)),
              "'--csv' is an option of the command, not of net-snmp: write it after the command word");
}

}  // namespace
}  // namespace imagecheck
