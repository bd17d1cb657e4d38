// sysmgr_srv_uuid_name_get: the process's service registry, loaded on the
// first lookup from the file named by the setting srvname.registry.
//
// The registry is allocated once and released only when this library is
// unloaded, by an ELF destructor: the names handed out stay valid while any
// caller is loaded (the loader runs its callers' destructors first) and also
// while C++ static objects are destroyed at exit, which comes before.
#include "sysmgr_srv_name.h"

#include <cstdio>
#include <mutex>

#include "platform_settings.h"
#include "service_registry.h"

namespace {

std::once_flag registry_once;
const platform::ServiceRegistry *registry = nullptr;

__attribute__((destructor)) void release_registry() {
    std::call_once(registry_once, [] {});
    delete registry;
    registry = nullptr;
}

const platform::ServiceRegistry &process_registry() {
    std::call_once(registry_once, [] {
        const std::string path = platform::setting_text(platform::kRegistrySettingKey);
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
