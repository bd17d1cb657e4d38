// The walk benchmark's own platform settings (walk_floor_module.cpp reads them).
#include "setting_keys.h"

namespace {
const platform::SettingKeys kBenchWalkKeys("bench.walk", {"bench.walk.rows", "bench.walk.index", "bench.walk.echo"});
}  // namespace
