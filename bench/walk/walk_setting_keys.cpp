// The walk benchmark's own platform settings (walk_floor_module.cpp reads them).
#include "setting_keys.h"

namespace {
using platform::SettingType;
const platform::SettingKeys kBenchWalkKeys("bench.walk", {
    {"bench.walk.rows", SettingType::integer, "10000", 1, 1000000, "rows the benchmark module answers"},
    {"bench.walk.index", SettingType::integer, "1", 1, 4294967295LL, "index of the first row"},
    {"bench.walk.echo", SettingType::integer, "1", 0, 1, "1: each answer makes a round trip to the service"},
});
}  // namespace
