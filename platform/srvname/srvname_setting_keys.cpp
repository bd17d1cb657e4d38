// The service-name lookup's platform settings (sysmgr_srv_name.cpp reads them).
#include "setting_keys.h"

namespace {
const platform::SettingKeys kSrvnameKeys("srvname", {
    {"srvname.registry", platform::SettingType::text, "/etc/vorlan/services.conf", 0, 0,
     "service identifiers and names"},
});
}  // namespace
