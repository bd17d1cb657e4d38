// Text output: tables wrapped to a width; see text_format.h.
#include "text_format.h"

#include <algorithm>
#include <array>

#include "date_and_time.h"
#include "mib_objects.h"
#include "utf8_text.h"

namespace imagecheck {

namespace {

// Turns check results into terminal text. Agent strings go through printable first, so widths are
// measured on the same text that is printed. The table builders then pick column widths from the
// cells, and render wraps each cell with wrap_text and pads it to its column. findings_table
// limits its columns to the requested width, while list_text gives every column its natural width.
// report_text puts its heading lines before the findings table. Row 0 of any table passed to
// render is the header.
constexpr size_t kGap = 2;            // blanks between columns
constexpr size_t kNarrowColumn = 8;   // FEATURE and CAPABILITY shrink to this
constexpr size_t kMinDescription = 20;

// One table: its column widths and rows of cells, printed with each cell
// wrapped to its column.
template <size_t N>
std::string render(const std::array<size_t, N> &widths, const std::vector<std::array<std::string, N>> &rows) {
    // All cells are wrapped before anything is printed, because one cell with several lines
    // changes the spacing between all the rows.
    std::vector<std::array<std::vector<std::string>, N>> wrapped;
    bool multi_line = false;
    for (const auto &row : rows) {
        std::array<std::vector<std::string>, N> cells;
        for (size_t c = 0; c < N; ++c) {
            cells[c] = wrap_text(row[c], widths[c]);
            multi_line = multi_line || cells[c].size() > 1;
        }
        wrapped.push_back(std::move(cells));
    }
    std::string out;
    for (size_t r = 0; r < wrapped.size(); ++r) {
        if (multi_line && r > 1) out += '\n';  // rows apart once any spans lines; not after the header
        size_t height = 0;
        for (const auto &cell : wrapped[r]) height = std::max(height, cell.size());
        for (size_t line = 0; line < height; ++line) {
            std::string text;
            for (size_t c = 0; c < N; ++c) {
                // A cell with fewer lines than the tallest in its row gives empty parts, which are
                // still padded so that later columns stay aligned.
                const std::string &part = line < wrapped[r][c].size() ? wrapped[r][c][line] : std::string();
                text += part;
                // The last column gets no padding. A part of 5 columns in a column of 8 is
                // followed by 3 + 2 = 5 blanks. The inner min keeps the unsigned subtraction from
                // wrapping around when a wide character takes more than its column.
                if (c + 1 < N) text += std::string(widths[c] - std::min(widths[c], display_width(part)) + kGap, ' ');
            }
            // On a line of blanks only, find_last_not_of gives npos, and npos + 1 is 0, so the
            // whole line is erased.
            text.erase(text.find_last_not_of(' ') + 1);
            out += text + '\n';
        }
    }
    return out;
}

// Width at which no cell needs wrapping, and never below `header`, the length of the column's
// title.
size_t natural(size_t header, const std::vector<std::string> &cells) {
    size_t width = header;
    for (const std::string &cell : cells) width = std::max(width, display_width(cell));
    return width;
}

std::string feature_cell(const Finding &f) {
    // A finding without a feature name is shown by its index, for example "#3".
    return f.feature_name.empty() ? "#" + std::to_string(f.feature_index) : printable(f.feature_name);
}

std::string plural(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string time_cell(const std::optional<int64_t> &utc_ms) {
    return utc_ms ? iso8601_utc(*utc_ms) : "-";
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        uint32_t code = 0;
        const size_t n = utf8_sequence(text, &code);
        if (n == 0) out += '?';  // not UTF-8
        else if (code == '\t' || code == '\n' || code == '\r') out += ' ';
        else if (is_control(code)) out += '?';
        else out.append(text.substr(0, n));
        // After a bad byte only that byte is skipped, so decoding resumes at the next one: the
        // bytes 0xc3 0x28 give "?(".
        text.remove_prefix(n == 0 ? 1 : n);
    }
    return out;
}

std::vector<std::string> wrap_text(std::string_view text, size_t width) {
    width = std::max<size_t>(width, 1);
    std::vector<std::string> lines;
    std::string line;
    size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == ' ') {
            ++pos;
            continue;
        }
        size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        pos = end;
        while (!word.empty()) {
            const size_t used = display_width(line);
            // The 1 is the blank that joins the word to the line: a line "ab" and a word "cde"
            // need 2 + 1 + 3 = 6 columns.
            const size_t needed = line.empty() ? display_width(word) : used + 1 + display_width(word);
            if (needed <= width) {
                if (!line.empty()) line += ' ';
                line += word;
                word = {};
            } else if (!line.empty()) {
                // The word is kept and tried again on the now empty line, where it either fits or
                // is cut.
                lines.push_back(line);
                line.clear();
            } else {  // a word longer than the line: cut it between characters
                // The cut is at least one character, so the loop ends. With width 4, "abcdefghij"
                // gives the lines "abcd" and "efgh", and "ij" stays in the word to start a line
                // that later words can join.
                const size_t cut = fitting_prefix(word, width);
                lines.emplace_back(word.substr(0, cut));
                word.remove_prefix(cut);
            }
        }
    }
    // Empty or blank text still yields one empty line, so a row of empty cells keeps a height of
    // one in render.
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

std::string findings_table(const std::vector<Finding> &findings, size_t width) {
    if (findings.empty()) return "";
    width = std::max(width, kMinWidth);
    std::vector<std::array<std::string, 4>> rows{{"FEATURE", "CAPABILITY", "REQUIREMENT", "DESCRIPTION"}};
    std::vector<std::string> features, caps, reqs, descrs;
    for (const Finding &f : findings) {
        rows.push_back({feature_cell(f), printable(f.cap_text), requirement_name(f.requirement),
                        printable(f.description)});
        features.push_back(rows.back()[0]);
        caps.push_back(rows.back()[1]);
        reqs.push_back(rows.back()[2]);
        descrs.push_back(rows.back()[3]);
    }
    // The first two columns are capped at 20 and 24 however long the names are; longer cells wrap.
    // The description starts at its natural width and is cut to the remaining room below.
    std::array<size_t, 4> w{std::min<size_t>(natural(7, features), 20), std::min<size_t>(natural(10, caps), 24),
                            // "REQUIREMENT" is as wide as the known names; an
                            // unknown value from a misbehaving agent wraps
                            std::min<size_t>(natural(11, reqs), 11), natural(11, descrs)};
    // Columns taken by all but the description, with the three gaps between four columns. It
    // captures by reference, so each call sees the widths as shrunk so far.
    auto fixed = [&] { return w[0] + w[1] + w[2] + 3 * kGap; };
    // Takes one column at a time from the wider of the two until the description has its minimum.
    // With width 60 and widths 20, 24 and 11, fixed() is 61 and must fall to 40, which ends at 11
    // and 12. Even at kMinWidth this can be reached: 8 + 8 + 11 + 6 + 20 = 53.
    while (fixed() + kMinDescription > width && (w[0] > kNarrowColumn || w[1] > kNarrowColumn)) {
        size_t &wider = w[0] >= w[1] ? w[0] : w[1];
        if (wider <= kNarrowColumn) break;
        --wider;
    }
    // The comparison guards the unsigned subtraction against wrapping below zero.
    const size_t room = width > fixed() ? width - fixed() : 0;
    w[3] = std::max(std::min(w[3], room), kMinDescription);
    return render(w, rows);
}

std::string report_text(const CheckReport &report, size_t width) {
    std::string out = "Check " + std::to_string(report.index) + ": " + status_name(report.status) + "\n";
    const std::string path = printable(report.image_path);
    if (!report.uri.empty() && !path.empty()) out += "Image: " + printable(report.uri) + " (" + path + ")\n";
    else if (path.empty()) out += "Image: " + printable(report.uri) + "\n";
    else out += "Image: " + path + " (the path on the device; the agent does not keep the URI it was given)\n";
    if (!report.address.empty()) out += "Agent: " + printable(report.address) + "\n";
    // Times and counts are printed only when the summary was read; otherwise zero counts would
    // look like real results.
    if (const CheckSummary &m = report.summary; m.read) {
        out += "Started: " + time_cell(m.start_ms) + "\n";
        out += "Ended: " + (m.end_ms ? iso8601_utc(*m.end_ms) : std::string("- (in progress)")) + "\n";
        out += "Findings: " + std::to_string(m.strict) + " strict, " + std::to_string(m.loose) + " loose\n";
    }
    const size_t n = report.findings.size();
    switch (report.status) {
    case kStatusCompatible:
        out += "The image provides every capability the device uses.\n";
        break;
    case kStatusIncompatible:
        out += "The image lacks " + plural(n, "capability", "capabilities") + " that the device uses:\n";
        break;
    case kStatusFailed:
        out += "The image could not be checked:\n";
        break;
    case kStatusInProgress:
        out += "The check has no final status yet.\n";
        break;
    default:
        out += "The agent reports a status this command does not know.\n";
        break;
    }
    // The table follows whatever the status is, as long as there are findings; the sentences
    // ending in a colon lead into it.
    if (n > 0) out += "\n" + findings_table(report.findings, width);
    return out;
}

std::string list_text(const std::vector<ListedCheck> &checks) {
    if (checks.empty()) return "The agent holds no checks.\n";
    constexpr size_t kColumns = 7;
    static const char *const kHeaders[kColumns] = {"INDEX", "STATUS", "STARTED", "ENDED", "STRICT", "LOOSE", "IMAGE"};
    // Starts with one empty row, filled with the headers below, so that render finds the header at
    // index 0.
    std::vector<std::array<std::string, kColumns>> rows(1);
    std::array<std::vector<std::string>, kColumns> cells;
    for (size_t c = 0; c < kColumns; ++c) rows[0][c] = kHeaders[c];
    for (const ListedCheck &c : checks) {
        const CheckSummary &m = c.summary;
        // Tells a count of zero, shown as "0", from a summary that was not read, shown as "-".
        const auto count = [&](uint32_t n) { return m.read ? std::to_string(n) : std::string("-"); };
        rows.push_back({std::to_string(c.index), status_name(c.status), time_cell(m.start_ms), time_cell(m.end_ms),
                        count(m.strict), count(m.loose), printable(c.image_path)});
        for (size_t k = 0; k < kColumns; ++k) cells[k].push_back(rows.back()[k]);
    }
    std::array<size_t, kColumns> widths{};
    // Every column is as wide as its widest cell, so render never has to break a cell and puts no
    // blank lines between the rows.
    for (size_t k = 0; k < kColumns; ++k) widths[k] = natural(std::string_view(kHeaders[k]).size(), cells[k]);
    return render(widths, rows);
}

}  // namespace imagecheck
