/*
 * Generates the manual page and the packaged settings file from templates and the table of
 * declared settings, so that keys, defaults and bounds are written down once. Both generators work
 * in the same order: split the template into lines, check the keys it mentions, build one block of
 * text from the table, and put that block where the marker line stands. They return false with a
 * message in *error when a key or the marker is wrong. The output is cleared only after the key
 * checks, but a missing marker is noticed after the text was written.
 */
#include "setting_documents.h"

#include <map>
#include <vector>

#include "platform_settings.h"
#include "setting_keys.h"

namespace platform {
namespace {

// The views point into `text`, which must outlive them. A final newline does not add an empty
// line, so rejoining the lines with newlines gives the same text back.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

// The keys the documents show: the system's, not a benchmark's.
std::vector<SettingSpec> system_settings() {
    std::vector<SettingSpec> specs;
    for (const SettingSpec &spec : declared_settings()) {
        if (std::string_view(spec.key).substr(0, 6) != "bench.") specs.push_back(spec);
    }
    return specs;
}

// Looks only among the keys the documents show, so a note on a "bench." key is refused like one on
// an unknown key.
bool is_system_key(std::string_view key) {
    for (const SettingSpec &spec : system_settings()) {
        if (key == spec.key) return true;
    }
    return false;
}

// scdoc takes * and _ for bold and underline, and \ for an escape.
std::string scdoc_text(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '*' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// A summary as a sentence of the page.
std::string sentence(std::string_view summary) {
    std::string out = scdoc_text(summary);
    if (!out.empty() && out.front() >= 'a' && out.front() <= 'z')
        out.front() = static_cast<char>(out.front() - 'a' + 'A');
    // A summary such as "time to wait" becomes "Time to wait."; one that already ends in a full
    // stop does not get a second.
    if (!out.empty() && out.back() != '.') out += '.';
    return out;
}

// What the page shows in parentheses after a key.
std::string shown_default(const SettingSpec &spec) {
    // An empty default is shown as "none". An integer with default 1000 and bounds 10 to 60000
    // reads "1000; 10..60000".
    const std::string value = *spec.default_value == '\0' ? "none" : scdoc_text(spec.default_value);
    switch (spec.type) {
    case SettingType::integer:
        return value + "; " + std::to_string(spec.min) + ".." + std::to_string(spec.max);
    case SettingType::file_mode:
        return value + "; octal, 0..0777";
    case SettingType::text:
    case SettingType::number_list:
        break;
    }
    return value;
}

// The marker must be the entire line, without blanks around it. The block goes in unchanged and so
// has to bring its own final newline. Text is appended to *out, which is why callers clear it
// first.
bool replace_marker(const std::vector<std::string_view> &lines, std::string_view marker, const std::string &block,
                    std::string *out, std::string *error) {
    bool found = false;
    for (std::string_view line : lines) {
        if (line == marker) {
            *out += block;
            found = true;
        } else {
            out->append(line).append("\n");
        }
    }
    if (!found) *error = "the template has no line " + std::string(marker);
    return found;
}

}  // namespace

bool generate_man_page(std::string_view page_template, std::string *page, std::string *error) {
    // The notes leave the page's text and go under their key.
    std::map<std::string, std::string> notes;
    std::vector<std::string_view> lines;
    const std::vector<std::string_view> all = lines_of(page_template);
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string_view line = all[i];
        // The shortest note line is "@NOTE k@", 8 characters; anything shorter has no key and
        // stays ordinary text.
        if (line.substr(0, 6) != "@NOTE " || line.size() < 8 || line.back() != '@') {
            lines.push_back(line);
            continue;
        }
        // Drops the 6 characters of "@NOTE " and the closing '@': a line of 21 characters leaves
        // the 14 of "channel.socket".
        const std::string key(line.substr(6, line.size() - 7));
        if (!is_system_key(key)) {
            *error = "line " + std::to_string(i + 1) + ": a note on " + key + ", which no facility declares";
            return false;
        }
        // The note is the run of tab-indented lines that follows, consumed by moving i past them.
        // Two notes on one key are joined in template order.
        std::string &note = notes[key];
        while (i + 1 < all.size() && !all[i + 1].empty() && all[i + 1].front() == '\t') note.append(all[++i]) += '\n';
        if (i + 1 < all.size() && all[i + 1].empty()) ++i;  // the blank line that ends the block goes too
    }
    std::string list;
    for (const SettingSpec &spec : system_settings()) {
        // Separates entries with a blank line without leaving one before the first.
        if (!list.empty()) list += '\n';
        list += "*" + std::string(spec.key) + "* (" + shown_default(spec) + ")\n";
        list += "\t" + sentence(spec.summary) + "\n";
        // Appended directly below the summary; its lines kept their tab, so they continue the same
        // indented text.
        auto note = notes.find(spec.key);
        if (note != notes.end()) list += note->second;
    }
    page->clear();
    return replace_marker(lines, kManPageKeysMarker, list, page, error);
}

bool generate_packaged_file(std::string_view file_template, std::string *file, std::string *error) {
    // The lines the template sets: all of it but the marker (kept as an
    // empty line, so that line numbers stay those of the template).
    std::string settings_text;
    for (std::string_view line : lines_of(file_template))
        settings_text.append(line == kPackagedDefaultsMarker ? std::string_view() : line).append("\n");
    std::string syntax;
    // Uses the parser that reads the real file, so a template line that a process would refuse is
    // caught here instead.
    const std::map<std::string, SettingEntry> set = parse_setting_entries(settings_text, &syntax);
    // Only the first message is passed on, without its newline.
    if (!syntax.empty()) {
        *error = syntax.substr(0, syntax.find('\n'));
        return false;
    }
    for (const auto &[key, entry] : set) {
        if (!is_known_setting(key)) {
            *error = "line " + std::to_string(entry.line) + ": " + key + " is a key no facility declares";
            return false;
        }
    }
    std::string block;
    for (const SettingSpec &spec : system_settings()) {
        // A key the template sets itself is left out, so that it does not appear a second time
        // with its default.
        if (set.count(spec.key) != 0) continue;
        if (!block.empty()) block += '\n';
        block += "# " + std::string(spec.summary) + "\n";
        // Each default is written as a comment, for example "# channel.timeout_ms = 1000", so the
        // file shows it without setting it. An empty default leaves the line ending at the '='.
        block += "# " + std::string(spec.key) + " =";
        if (*spec.default_value != '\0') block += " " + std::string(spec.default_value);
        block += "\n";
    }
    file->clear();
    return replace_marker(lines_of(file_template), kPackagedDefaultsMarker, block, file, error);
}

}  // namespace platform
