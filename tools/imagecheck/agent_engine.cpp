// The select loop over net-snmp's asynchronous calls; see agent_engine.h.
#include "agent_engine.h"

#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "interruption.h"

namespace imagecheck {

namespace {

Varbind copy_variable(const netsnmp_variable_list *v) {
    Varbind out;
    out.name.assign(v->name, v->name + v->name_length);
    out.type = v->type;
    switch (v->type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
        if (v->val.integer != nullptr) out.integer = *v->val.integer;
        break;
    case ASN_OCTET_STR:
    case ASN_OPAQUE:
        if (v->val.string != nullptr)
            out.text.assign(reinterpret_cast<const char *>(v->val.string), std::min<size_t>(v->val_len, 65535));
        break;
    default:
        break;
    }
    return out;
}

}  // namespace

double Engine::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The callback data of one request: made at the send, freed after net-snmp's
// final callback for it (or at once when nothing was sent).
struct PendingRequest {
    Engine *engine = nullptr;
    void *session = nullptr;
    std::function<AgentError(int, const char *)> describe;
    Engine::ExchangeAwaiter *awaiter = nullptr;  // null once the waiting coroutine is gone
    bool sending = true;  // inside snmp_sess_async_send: the sender takes a final outcome
    bool finished = false;
    Exchanged result;
};

namespace {

// A library-side error in the session's own words.
AgentError session_error(const PendingRequest &r) {
    int liberr = 0, syserr = 0;
    char *words = nullptr;
    snmp_sess_error(r.session, &syserr, &liberr, &words);
    AgentError e = r.describe(liberr != 0 ? liberr : SNMPERR_GENERR, words);
    std::free(words);
    return e;
}

// The outcome that a final callback brings.
Exchanged final_outcome(const PendingRequest &r, int op, const netsnmp_pdu *pdu) {
    Exchanged out;
    if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
        out.error = r.describe(SNMPERR_TIMEOUT, nullptr);
    } else if (pdu != nullptr && pdu->command == SNMP_MSG_REPORT) {
        // SNMPv3: the agent reports a security problem, and net-snmp does not resend
        const int liberr = snmpv3_get_report_type(const_cast<netsnmp_pdu *>(pdu));
        out.error = r.describe(liberr, snmp_api_errstring(liberr));
    } else if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) {
        out.error = session_error(r);
    } else if (pdu->errstat != SNMP_ERR_NOERROR) {
        out.error = {AgentErrorKind::refused, pdu->errstat, ""};
        out.error_index = pdu->errindex;
    } else {
        for (const netsnmp_variable_list *v = pdu->variables; v != nullptr; v = v->next_variable)
            out.values.push_back(copy_variable(v));
    }
    return out;
}

}  // namespace

Engine::ExchangeAwaiter::~ExchangeAwaiter() {
    if (request_ != nullptr) request_->awaiter = nullptr;  // net-snmp still holds it: freed at its final callback
}

bool Engine::ExchangeAwaiter::await_suspend(std::coroutine_handle<> h) {
    waiting_ = h;
    auto *r = new PendingRequest;
    r->engine = &engine_;
    r->session = session_;
    r->describe = std::move(describe_);
    r->awaiter = this;
    request_ = r;
    ++engine_.in_flight_[session_];
    engine_.requests_.insert(r);
    const int sent = snmp_sess_async_send(session_, pdu_, &Engine::on_callback, r);
    r->sending = false;
    if (sent == 0) {
        // not queued: net-snmp may have called back already, and leaves the PDU to its sender
        if (!r->finished) {
            r->result.error = session_error(*r);
            r->finished = true;
        }
        snmp_free_pdu(pdu_);
    }
    if (!r->finished) return true;
    engine_.deliver(r, false);
    return false;  // go on at once
}

int Engine::on_callback(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
    auto *r = static_cast<PendingRequest *>(magic);
    switch (op) {
    case NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE:
        // a report: net-snmp resends the request (notInTimeWindow) or calls back again with SEC_ERROR
        if (pdu != nullptr && pdu->command == SNMP_MSG_REPORT) return 1;
        break;
    case NETSNMP_CALLBACK_OP_TIMED_OUT:
    case NETSNMP_CALLBACK_OP_SEND_FAILED:
    case NETSNMP_CALLBACK_OP_SEC_ERROR:
        break;
    default:
        return 1;  // RESEND and the rest: net-snmp still holds the request
    }
    if (r->finished) return 1;
    // nobody waits for an outcome once the exchange has ended (interrupted)
    if (r->awaiter != nullptr) r->result = final_outcome(*r, op, pdu);
    r->finished = true;
    if (!r->sending) r->engine->deliver(r, true);
    return 1;
}

// Hands a final outcome to the waiting coroutine, if any, and frees the request.
void Engine::deliver(PendingRequest *r, bool resume) {
    auto it = in_flight_.find(r->session);
    if (it != in_flight_.end() && --it->second <= 0) in_flight_.erase(it);
    requests_.erase(r);
    if (ExchangeAwaiter *awaiter = r->awaiter; awaiter != nullptr) {
        awaiter->result_ = std::move(r->result);
        awaiter->request_ = nullptr;
        if (resume) ready_.push_back(awaiter->waiting_);
    }
    delete r;
}

bool Engine::SleepAwaiter::await_ready() const noexcept { return seconds_ <= 0 || interrupted(); }

void Engine::SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
    engine_.sleepers_.emplace(Engine::now() + seconds_, h);
}

void Engine::wake_sleepers_if_interrupted() {
    if (!interrupted()) return;
    for (auto &[deadline, h] : sleepers_) ready_.push_back(h);
    sleepers_.clear();
}

void Engine::abandon_requests_if_interrupted() {
    if (abandoned_ || !interrupted()) return;
    abandoned_ = true;
    for (PendingRequest *r : requests_) {
        // net-snmp sends none of them again: a resent create must not reach the agent after the
        // cleanup's destroy (what is sent from now on is sent once, each waiting -t)
        if (netsnmp_session *sent_on = snmp_sess_session(r->session); sent_on != nullptr) sent_on->retries = 0;
        ExchangeAwaiter *awaiter = r->awaiter;
        if (awaiter == nullptr) continue;
        awaiter->result_ = Exchanged{};
        awaiter->result_.error = {AgentErrorKind::interrupted, 0, "interrupted before the agent answered"};
        awaiter->request_ = nullptr;
        r->awaiter = nullptr;  // net-snmp's final callback frees it
        ready_.push_back(awaiter->waiting_);
    }
}

void Engine::wait_for_events() {
    double wait = kLongestWait;
    const double start = now();
    if (!sleepers_.empty()) wait = std::min(wait, std::max(0.0, sleepers_.begin()->first - start));
    int fds = 0;
    fd_set readable;
    FD_ZERO(&readable);
    for (const auto &[session, count] : in_flight_) {
        struct timeval tv {};
        int block = 1;
        snmp_sess_select_info(session, &fds, &readable, &tv, &block);
        if (!block) wait = std::min(wait, static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6);
    }
    struct timeval timeout;
    timeout.tv_sec = static_cast<time_t>(wait);
    timeout.tv_usec = static_cast<suseconds_t>((wait - std::floor(wait)) * 1e6);
    const int count = select(fds, &readable, nullptr, nullptr, &timeout);
    // copy: answers change in_flight_
    std::vector<void *> sessions;
    for (const auto &[session, n] : in_flight_) sessions.push_back(session);
    for (void *session : sessions) {
        if (count > 0) snmp_sess_read(session, &readable);
        if (in_flight_.count(session) != 0) snmp_sess_timeout(session);
    }
    const double woke = now();
    while (!sleepers_.empty() && sleepers_.begin()->first <= woke) {
        ready_.push_back(sleepers_.begin()->second);
        sleepers_.erase(sleepers_.begin());
    }
}

void Engine::run_until(const std::function<bool()> &step) {
    for (;;) {
        wake_sleepers_if_interrupted();
        abandon_requests_if_interrupted();
        while (!ready_.empty()) {
            const std::coroutine_handle<> h = ready_.front();
            ready_.pop_front();
            h.resume();
        }
        if (step()) return;
        if (ready_.empty()) wait_for_events();
    }
}

}  // namespace imagecheck
