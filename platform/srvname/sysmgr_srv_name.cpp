// sysmgr_srv_uuid_name_get: the process's service registry, loaded on the
// first lookup from the file named by the setting srvname.registry.
//
// The registry is allocated once and never freed, so the names handed out
// stay valid for the whole life of the process, also while static objects
// are being destroyed at exit.
#include "sysmgr_srv_name.h"

#include <cstdio>
#include <mutex>

#include "platform_settings.h"
#include "service_registry.h"

namespace {

const platform::ServiceRegistry &process_registry() {
    static std::once_flag once;
    static const platform::ServiceRegistry *registry = nullptr;
    std::call_once(once, [] {
        const std::string path = platform::setting_or(platform::kRegistrySettingKey, platform::kRegistryDefaultPath);
        std::string errors;
        registry = new platform::ServiceRegistry(platform::load_service_registry(path, &errors));
        if (!errors.empty()) {
            // One message per problem, each on its own line, prefixed by the file.
            size_t start = 0;
            while (start < errors.size()) {
                const size_t end = errors.find('\n', start);
                std::fprintf(stderr, "service names: %s: %.*s\n", path.c_str(), static_cast<int>(end - start),
                             errors.data() + start);
                start = end + 1;
            }
        }
    });
    return *registry;
}

}  // namespace

extern "C" int sysmgr_srv_uuid_name_get(uint32_t service_id, const char **name) {
    if (name == nullptr) return platform::kSrvNameBadArgument;
    const platform::ServiceRegistry &registry = process_registry();
    if (!registry.readable) return platform::kSrvNameNoRegistry;
    auto it = registry.names.find(service_id);
    if (it == registry.names.end()) return platform::kSrvNameUnknown;
    *name = it->second.c_str();
    return platform::kSrvNameFound;
}
