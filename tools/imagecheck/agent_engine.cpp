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

bool Engine::ExchangeAwaiter::await_suspend(std::coroutine_handle<> h) {
    waiting_ = h;
    ++engine_.in_flight_[session_];
    if (snmp_sess_async_send(session_, pdu_, &ExchangeAwaiter::on_answer, this) == 0) {
        int liberr = 0, syserr = 0;
        char *words = nullptr;
        snmp_sess_error(session_, &syserr, &liberr, &words);
        Exchanged failed;
        failed.error = describe_(liberr, words);
        std::free(words);
        snmp_free_pdu(pdu_);
        record(std::move(failed));
        return false;  // not sent: go on at once
    }
    if (answered_) return false;
    suspended_ = true;
    return true;
}

void Engine::ExchangeAwaiter::record(Exchanged result) {
    if (answered_) return;
    answered_ = true;
    result_ = std::move(result);
    auto it = engine_.in_flight_.find(session_);
    if (it != engine_.in_flight_.end() && --it->second <= 0) engine_.in_flight_.erase(it);
    if (suspended_) engine_.ready_.push_back(waiting_);
}

int Engine::ExchangeAwaiter::on_answer(int op, netsnmp_session *, int, netsnmp_pdu *pdu, void *magic) {
    auto *self = static_cast<ExchangeAwaiter *>(magic);
    if (self->answered_) return 1;
    Exchanged r;
    if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
        r.error = self->describe_(SNMPERR_TIMEOUT, nullptr);
    } else if (pdu != nullptr && pdu->command == SNMP_MSG_REPORT) {
        // SNMPv3: the agent reports a security problem (net-snmp calls back with SEC_ERROR)
        const int liberr = snmpv3_get_report_type(pdu);
        r.error = self->describe_(liberr, snmp_api_errstring(liberr));
    } else if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) {
        int liberr = 0, syserr = 0;
        char *words = nullptr;
        snmp_sess_error(self->session_, &syserr, &liberr, &words);
        r.error = self->describe_(liberr != 0 ? liberr : SNMPERR_GENERR, words);
        std::free(words);
    } else if (pdu->errstat != SNMP_ERR_NOERROR) {
        r.error = {AgentErrorKind::refused, pdu->errstat, ""};
        r.error_index = pdu->errindex;
    } else {
        for (const netsnmp_variable_list *v = pdu->variables; v != nullptr; v = v->next_variable)
            r.values.push_back(copy_variable(v));
    }
    self->record(std::move(r));
    return 1;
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
