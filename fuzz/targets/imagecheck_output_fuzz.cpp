// Fuzz target: the imagecheck command's output of what an agent sent
// (report_json, list_json, json_string, report_text, list_text,
// findings_table, wrap_text, escaped_line), with texts of any bytes and length, any status
// and requirement values and any terminal width.
//
// Input: u8 width, u32 index, u32 status, uri and image path (u16 % 600
// bytes each), u8 % 8 findings, each u32 featureIndex, u32 capIndex, u32
// requirement and three texts; then the summary: u32 start and end
// seconds (an end of 0: in progress), u32 strict and loose counts and a
// failed check's reason.
//
// Properties: the JSON parses, names the report's index, and gives back
// every text that was valid UTF-8 unchanged, with no control character
// (C1 included) left raw; the text output is valid UTF-8 with no control
// character but line ends; findings-table lines fit the width (at least 60)
// in terminal columns, wrapped lines fit theirs; a message line is one
// printable ASCII line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "check_report.h"
#include "finding_text.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "json_format.h"
#include "log_line.h"
#include "text_format.h"
#include "utf8_text.h"

using namespace imagecheck;

namespace {

constexpr size_t kMaxText = 600;

std::string text(FuzzInput &in) { return std::string(in.bytes(in.u16() % kMaxText)); }

void check_printable_ascii(const std::string &out, const char *what) {
    for (const char c : out) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c <= 0x7e), what);
}

// Valid UTF-8, and no control character but the line end.
void check_printable(std::string_view out, const char *what) {
    while (!out.empty()) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(out, &code);
        FUZZ_CHECK(n != 0, what);
        FUZZ_CHECK(code == '\n' || !is_control(code), what);
        out.remove_prefix(n);
    }
}

void check_lines_fit(const std::string &out, size_t width, const char *what) {
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        FUZZ_CHECK(display_width(std::string_view(out).substr(start, end - start)) <= width, what);
        start = end + 1;
    }
}

// No control character raw in JSON text: C0 and DEL as \u escapes, C1 too.
void check_json_controls(const std::string &out, const char *what) {
    std::string_view rest = out;
    while (!rest.empty()) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(rest, &code);
        FUZZ_CHECK(n != 0 && !is_control(code), what);
        rest.remove_prefix(n);
    }
}

// A text as JSON gives it back: unchanged when it was valid UTF-8.
void check_json_text(const nlohmann::json &value, const std::string &original, const char *what) {
    FUZZ_CHECK(value.is_string(), what);
    if (imagecheckd::is_valid_utf8(original)) FUZZ_CHECK(value.get<std::string>() == original, what);
}

nlohmann::json parsed(const std::string &out, const char *what) {
    FUZZ_CHECK(out.find('\n') == std::string::npos, "JSON output is one line");
    check_json_controls(out, "JSON output is valid UTF-8 with every control character escaped");
    const nlohmann::json document = nlohmann::json::parse(out, nullptr, false);
    FUZZ_CHECK(!document.is_discarded(), what);
    return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzInput in(data, size);
    const size_t width = in.u8();
    CheckReport report;
    report.index = in.u32();
    report.status = static_cast<int32_t>(in.u32());
    report.uri = text(in);
    report.image_path = text(in);
    const size_t count = in.u8() % 8;
    for (size_t i = 0; i < count; ++i) {
        Finding f;
        f.feature_index = in.u32();
        f.cap_index = in.u32();
        f.requirement = static_cast<int32_t>(in.u32());
        f.feature_name = text(in);
        f.cap_text = text(in);
        f.description = text(in);
        report.findings.push_back(std::move(f));
    }
    CheckSummary &summary = report.summary;
    summary.read = true;
    summary.start_ms = int64_t{in.u32()} * 1000;
    if (const uint32_t end = in.u32(); end != 0) summary.end_ms = int64_t{end} * 1000 + 900;
    summary.strict = in.u32();
    summary.loose = in.u32();
    summary.reason = text(in);
    const std::vector<ListedCheck> listed = {{report.index, report.status, report.image_path, summary},
                                             {report.index + 1, 2, report.uri, {}}};

    const nlohmann::json r = parsed(report_json(report), "a report's JSON parses");
    FUZZ_CHECK(r.at("index").get<uint64_t>() == report.index, "the JSON names the report's index");
    check_json_text(r.at("imagePath"), report.image_path, "imagePath");
    if (!report.uri.empty()) check_json_text(r.at("uri"), report.uri, "uri");
    FUZZ_CHECK(r.at("findings").size() == report.findings.size(), "one JSON object per finding");
    for (size_t i = 0; i < report.findings.size(); ++i) {
        const nlohmann::json &f = r.at("findings").at(i);
        check_json_text(f.at("featureName"), report.findings[i].feature_name, "featureName");
        check_json_text(f.at("capText"), report.findings[i].cap_text, "capText");
        check_json_text(f.at("description"), report.findings[i].description, "description");
    }
    if (!summary.reason.empty()) check_json_text(r.at("failureReason"), summary.reason, "failureReason");
    FUZZ_CHECK(r.at("strictCount").get<uint64_t>() == summary.strict, "the JSON names the strict count");
    const nlohmann::json l = parsed(list_json(listed), "the list's JSON parses");
    FUZZ_CHECK(l.at("checks").size() == listed.size(), "one JSON object per check");
    check_json_text(parsed(json_string(report.uri), "a JSON string parses"), report.uri, "json_string");

    check_printable(report_text(report, width), "a report prints no control character");
    check_printable(list_text(listed), "a list prints no control character");
    const std::string line = escaped_line(report.uri + report.image_path);
    FUZZ_CHECK(line.find('\n') == std::string::npos, "a message line holds no line end");
    check_printable_ascii(line, "a message line is printable ASCII");
    const std::string table = findings_table(report.findings, width);
    check_printable(table, "a findings table prints no control character");
    check_lines_fit(table, width < kMinWidth ? kMinWidth : width, "findings-table lines fit the width");
    const std::string description = report.findings.empty() ? report.uri : report.findings[0].description;
    const size_t wrap_width = width == 0 ? 1 : width;
    for (const std::string &line : wrap_text(printable(description), wrap_width)) {
        // a character wider than the line goes on a line of its own
        FUZZ_CHECK(display_width(line) <= wrap_width || fitting_prefix(line, 0) == line.size(),
                   "wrapped lines fit their width");
    }
    return 0;
}
