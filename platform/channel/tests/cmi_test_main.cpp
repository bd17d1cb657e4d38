// Test program of the request channel. The platform settings are read once
// per process, so the settings file is written and named here, before any
// test runs: the client's socket lives in a fresh directory (whose parent
// directory the server has to create), its time limit is short and so is
// the breaker's probe interval. CMI_TEST_TRANSPORT (shm or socket) names
// the client's transport; unset, the default (shm) is used.
// CMI_TEST_SPIN_US sets channel.spin_us of both sides (0: spinning off).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cmi_test_support.h"

namespace cmi_test {
// The uid that channel.peer_uids lets in, besides 0 and the service's euid.
extern const unsigned kExtraPeerUid = 65533;
extern const int kProbeIntervalMs = 200;
}  // namespace cmi_test

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    cmi_test::TempDir dir;
    const std::string conf = dir.file("platform.conf");
    {
        std::ofstream out(conf);
        out << "# request channel under test\n"
            << "channel.socket = " << dir.file("run/imagecheckd.sock") << "\n"
            << "channel.timeout_ms = 300\n"
            << "channel.probe_interval_ms = " << cmi_test::kProbeIntervalMs << "\n"
            << "channel.peer_uids = " << cmi_test::kExtraPeerUid << "\n";
        if (const char *transport = std::getenv("CMI_TEST_TRANSPORT")) out << "channel.transport = " << transport << "\n";
        if (const char *spin = std::getenv("CMI_TEST_SPIN_US")) out << "channel.spin_us = " << spin << "\n";
    }
    ::setenv("VORLAN_PLATFORM_CONF", conf.c_str(), 1);
    return RUN_ALL_TESTS();
}
