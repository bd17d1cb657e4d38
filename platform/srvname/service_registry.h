// Service registry: the table of device services, identifier to name, as
// the platform file lists them.
//
// The format, one service per line:
//
//     <decimal id> <name>      # an optional comment after blanks
//
// Fields are separated by blanks (spaces or tabs). Blank lines and lines
// whose first non-blank character is '#' are ignored. Ids are 1..4294967295
// written in decimal digits only; names are 1..255 bytes of printable,
// non-blank ASCII. A bad line or a second line for an id already listed is
// reported and skipped (the first line for an id wins). The file is at most
// kRegistryMaxFileBytes and lists at most kRegistryMaxEntries services; lines
// past that limit are reported once and ignored.
//
// Pure functions with no process state; sysmgr_srv_name.cpp loads the
// registry once per process on top of them.
#ifndef PLATFORM_SRVNAME_SERVICE_REGISTRY_H
#define PLATFORM_SRVNAME_SERVICE_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace platform {

constexpr const char *kRegistrySettingKey = "srvname.registry";
constexpr size_t kRegistryMaxFileBytes = 1024 * 1024;
constexpr size_t kRegistryMaxEntries = 65536;
constexpr size_t kRegistryMaxNameBytes = 255;

// Results of sysmgr_srv_uuid_name_get.
constexpr int kSrvNameFound = 0;
constexpr int kSrvNameUnknown = 1;      // the registry does not list the id
constexpr int kSrvNameNoRegistry = 2;   // missing, unreadable or oversized registry file
constexpr int kSrvNameBadArgument = 3;  // null name pointer

struct ServiceRegistry {
    bool readable = false;  // false: the file could not be used at all
    std::map<uint32_t, std::string> names;
};

// Parses registry text. Each bad line adds one "line N: ..." message, ended
// by a newline, to `errors` (which may be null).
std::map<uint32_t, std::string> parse_service_registry(std::string_view text, std::string *errors);

// Reads and parses the registry file at `path`. A file that cannot be opened
// or read, is not a regular file or is larger than kRegistryMaxFileBytes
// gives an unreadable registry and one message in `errors`.
ServiceRegistry load_service_registry(const std::string &path, std::string *errors);

}  // namespace platform

#endif
