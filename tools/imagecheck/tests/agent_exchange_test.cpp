// Exchanges of the engine against an agent on loopback that answers each
// request only once net-snmp has sent it a given number of times, as a
// stalled agent does, or never. net-snmp's resend notices are no answer: an
// exchange ends with the answer to its own request or with no answer after
// the last retry, and the next exchange on the session gets its own answer.
#include <gtest/gtest.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_engine.h"
#include "agent_session.h"

namespace imagecheck {
namespace {

// The answer to an SNMPv2c request: the same message with a response's PDU
// tag, so a GET's variables come back as they went (NULL values). The
// version and community are short, as in these tests.
std::string response_to(std::string message) {
    size_t at = 1;  // after the message's SEQUENCE tag
    const auto length = static_cast<unsigned char>(message.at(at++));
    if (length & 0x80) at += length & 0x7f;
    for (int field = 0; field < 2; ++field) {  // version, community
        ++at;
        at += static_cast<unsigned char>(message.at(at)) + 1;
    }
    message.at(at) = static_cast<char>(SNMP_MSG_RESPONSE);
    return message;
}

// A UDP agent on 127.0.0.1: the k-th distinct request is answered when it
// has arrived answer_on[k] times (0: never). A resend of SNMPv2c is the same
// datagram as the first send.
class LateAgent {
public:
    explicit LateAgent(std::vector<int> answer_on) : answer_on_(std::move(answer_on)) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LateAgent() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    std::vector<int> arrivals() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char buffer[4096];
            sockaddr_in from{};
            socklen_t size = sizeof(from);
            const ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr *>(&from), &size);
            if (n <= 0) continue;
            const std::string message(buffer, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            size_t k = 0;
            while (k < seen_.size() && seen_[k] != message) ++k;
            if (k == seen_.size()) {
                seen_.push_back(message);
                counts_.push_back(0);
            }
            ++counts_[k];
            if (k < answer_on_.size() && answer_on_[k] == counts_[k]) {
                const std::string answer = response_to(message);
                sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from), size);
            }
        }
    }

    std::vector<int> answer_on_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::vector<int> counts_;
};

class AgentExchange : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("MIBS", "", 1);
        netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
        init_snmp("imagecheck_unit_test");
    }
};

// Two GETs in turn on one session.
Task<std::vector<Exchanged>> two_gets(AgentSession &s, Oid first, Oid second) {
    std::vector<Exchanged> out;
    out.push_back(co_await agent_get(s, std::vector<Oid>(1, first)));
    out.push_back(co_await agent_get(s, std::vector<Oid>(1, second)));
    co_return out;
}

struct ResendCase {
    const char *name;
    int retries;
    std::vector<int> answer_on;  // per GET: answered at this arrival, 0 never
    AgentErrorKind first, second;
    std::vector<int> arrivals;  // of each GET at the agent
};

const ResendCase kResendCases[] = {
    {"answered at once", 2, {1, 1}, AgentErrorKind::none, AgentErrorKind::none, {1, 1}},
    {"answered after one resend", 2, {2, 1}, AgentErrorKind::none, AgentErrorKind::none, {2, 1}},
    {"answered after the last resend", 2, {3, 2}, AgentErrorKind::none, AgentErrorKind::none, {3, 2}},
    {"never answered, then the next GET answered", 1, {0, 1}, AgentErrorKind::no_answer, AgentErrorKind::none,
     {2, 1}},
};

TEST_F(AgentExchange, ResendsAreNoAnswer) {
    const Oid first = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    const Oid second = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    for (const ResendCase &c : kResendCases) {
        LateAgent agent(c.answer_on);
        const std::string peer = "udp:127.0.0.1:" + std::to_string(agent.port());
        netsnmp_session parsed;
        snmp_sess_init(&parsed);
        parsed.version = SNMP_VERSION_2c;
        parsed.peername = const_cast<char *>(peer.c_str());
        static u_char community[] = "public";
        parsed.community = community;
        parsed.community_len = sizeof(community) - 1;
        parsed.timeout = 200000;  // microseconds
        parsed.retries = c.retries;
        Engine engine;
        AgentSession session;
        ASSERT_TRUE(agent_open(engine, &parsed, peer, &session).ok()) << c.name;
        const std::vector<Exchanged> got = engine.run(two_gets(session, first, second));
        agent_close(&session);

        ASSERT_EQ(got.size(), 2u) << c.name;
        EXPECT_EQ(got[0].error.kind, c.first) << c.name << ": " << got[0].error.message;
        EXPECT_EQ(got[1].error.kind, c.second) << c.name << ": " << got[1].error.message;
        if (c.first == AgentErrorKind::none) {
            ASSERT_EQ(got[0].values.size(), 1u) << c.name;
            EXPECT_EQ(got[0].values[0].name, first) << c.name;
        } else {
            EXPECT_NE(got[0].error.message.find("no answer from " + peer), std::string::npos) << c.name;
        }
        ASSERT_EQ(got[1].values.size(), 1u) << c.name;
        EXPECT_EQ(got[1].values[0].name, second) << c.name << ": the answer of another request";
        EXPECT_EQ(agent.arrivals(), c.arrivals) << c.name;
    }
}

}  // namespace
}  // namespace imagecheck
