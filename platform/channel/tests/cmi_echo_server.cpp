// cmi_echo_server SOCKET: the test echo service (see cmi_test_support.h) on
// the real server side, for the Python frame module's test. Prints
// "cmi_echo_server: ready on SOCKET" once it listens; SIGTERM or SIGINT
// stops it. Test code only.
#include <signal.h>

#include <cstdio>

#include "cmi_test_support.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cmi_echo_server SOCKET\n");
        return 2;
    }
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // before the server thread exists

    cmi_test::ChannelServer server;
    if (!server.start(argv[1])) {
        for (const std::string &line : server.log_lines()) std::fprintf(stderr, "cmi_echo_server: %s\n", line.c_str());
        return 1;
    }
    std::printf("cmi_echo_server: ready on %s\n", argv[1]);
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    server.stop();
    return 0;
}
