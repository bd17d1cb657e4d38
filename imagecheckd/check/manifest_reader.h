// The manifest's JSON text read in one pass, straight into its reader's own
// structures.
//
// read_manifest_json walks the text with the library's SAX parser and checks
// everything on the way: syntax and UTF-8 (the library), nesting depth,
// members named twice, the layout of README.md (members, types, names,
// counts, uniqueness). What it finds valid it hands to a ManifestSink as it
// reads it, so there is no document tree and no list of names in between.
//
// The fault reported is the one a reader checking a whole tree in the
// format's order would report: a fault of the text's shape (syntax, depth, a
// repeated member) anywhere before any fault of content; among content
// faults, the top level's members, then the image, then the features in
// order, and within a feature its members, name, capabilities in order, and
// last whether its name was seen before. So a content fault is kept, not
// reported at once: one found later in the text may come first in that order.
//
// Pure functions; never throw; safe from any thread.
#ifndef IMAGECHECKD_CHECK_MANIFEST_READER_H
#define IMAGECHECKD_CHECK_MANIFEST_READER_H

#include <string>
#include <string_view>

namespace imagecheckd {

// Receives a manifest while it is read. Every name handed over is valid; the
// calls stop at the first content fault (the manifest is refused then, and
// the sink's contents are to be dropped). The views are valid during the call
// only.
class ManifestSink {
public:
    virtual ~ManifestSink() = default;
    // The manifest's text, before any other call (to size what the sink holds).
    virtual void begin_manifest(std::string_view /*text*/) {}
    virtual void image_name(std::string_view name) = 0;
    virtual void image_version(std::string_view version) = 0;
    // The next element of `features` is an object: a feature begins.
    virtual void begin_feature() = 0;
    // The feature's name; it may come before or after its capabilities.
    virtual void feature_name(std::string_view name) = 0;
    // One capability of the feature; false when the feature already has it.
    virtual bool capability(std::string_view name) = 0;
    // The feature is complete and well formed; false when an earlier
    // feature has its name.
    virtual bool end_feature() = 0;
};

// Reads `text`, a manifest, into `sink`. On failure returns false and says
// why in `error`, a text beginning with "manifest" (README.md lists them).
bool read_manifest_json(std::string_view text, ManifestSink &sink, std::string *error);

}  // namespace imagecheckd

#endif
