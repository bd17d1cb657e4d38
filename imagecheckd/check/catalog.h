// The device's catalog: what the device runs, as the check compares it.
//
// The catalog is a JSON file in imagecheckd's configuration (README.md gives
// the layout). load_catalog (check_engine.h) reads the file once through
// file_snapshot.h and hands its text to parse_catalog, which validates all of
// it: format number, feature indexes (service identifiers, 2 or more since 1
// is the check service itself, unique), names (unique per level), cap
// indexes (1 or more, unique within their feature) and requirements ("strict"
// or "loose").
//
// Pure functions; never throw; safe from any thread.
#ifndef IMAGECHECKD_CHECK_CATALOG_H
#define IMAGECHECKD_CHECK_CATALOG_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check_engine.h"

namespace imagecheckd {

constexpr uint64_t kCatalogFormat = 1;
// The service identifier of the check service; no running feature has it.
constexpr uint32_t kCheckServiceIndex = 1;

// Parses catalog text. On failure returns nullopt and says why in `error`,
// naming the faulty member (e.g. "features[2].capabilities[0].requirement
// must be \"strict\" or \"loose\", not \"hard\"").
std::optional<Catalog> parse_catalog(std::string_view text, std::string *error);

}  // namespace imagecheckd

#endif
