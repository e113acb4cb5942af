#include "glacio8000/protocol.h"
#include "host/common/std_streams.h"
#include "host/http/server_impl.h"

#include <algorithm>

namespace tool {

MHD_Result StatusServer::Impl::control(MHD_Connection* mhd, Request& r) {
    if (r.job) {
        if (!r.job->finished) return MHD_YES;
        const ControlAnswer a = r.job->answer;
        r.job.reset();
        return control_answer(mhd, r, a);
    }
    if (!settings_.token) {
        const ControlAnswer a =
            refuse(403, "remote control is off (run was started without --control-token-file)");
        refused(r, "control from " + peer(r) + ": 403 " + a.log);
        return control_answer(mhd, r, a, false);
    }
    if (const auto refusal = check_token(mhd, r, "control")) return *refusal;

    std::vector<ControlTarget> targets;
    {
        const std::lock_guard<std::mutex> lock(targets_mutex_);
        targets = settings_.targets;
    }
    const ParsedControl p = parse_control_body(r.body, targets);
    if (p.refusal) return control_answer(mhd, r, *p.refusal);
    const std::string what = "unit " + p.target->unit->label() + " " + p.request.text;
    if (p.target->inbox->offer(p.request) == ControlInbox::Offer::Busy)
        return control_answer(mhd, r,
                              refuse(409, what + ": another command for the unit is pending"));
    // A copy: the list it came from may be replaced by a reload meanwhile;
    // the unit and the inbox it names outlive the run's server.
    const ControlTarget target = *p.target;
    const ControlRequest request = p.request;
    const std::chrono::milliseconds wait = settings_.control_wait;
    if (!defer(mhd, r, [this, target, request, what, wait](Job& job) {
            job.answer = await_unit(target, request, what, wait);
        })) {
        // The command is offered; it is carried out, only its answer is lost.
        return control_answer(mhd, r,
                              refuse(503, what + ": accepted, but too many requests wait to hear"));
    }
    return MHD_YES;
}

MHD_Result StatusServer::Impl::reload(MHD_Connection* mhd, Request& r) {
    const auto say = [&](const ControlAnswer& a) {
        run_note("reload from " + peer(r) + ": " + std::to_string(a.status) + " " + a.log);
        return command_answer(mhd, r, a);
    };
    if (r.job) {
        if (!r.job->finished) return MHD_YES;
        const ControlAnswer a = r.job->answer;
        r.job.reset();
        return say(a);
    }
    if (!settings_.reload)
        return say(refuse(403, "reloading is off (run was started without --web-enable-reload)"));
    if (settings_.token) {
        if (const auto refusal = check_token(mhd, r, "reload")) return *refusal;
    }
    const std::function<ReloadOutcome()> reload = settings_.reload;
    if (!defer(mhd, r, [reload](Job& job) {
            const ReloadOutcome o = reload();
            Json::Value v(Json::objectValue);
            v["reloaded"] = o.done;
            v[o.done ? "message" : "error"] = o.message;
            job.answer = {o.done ? 200 : o.timed_out ? 504 : 500, json_text(v), o.message};
        }))
        return say(refuse(503, "too many requests waiting; try again"));
    return MHD_YES;
}

MHD_Result StatusServer::Impl::control_answer(MHD_Connection* mhd, Request& r,
                                              const ControlAnswer& a, bool log) {
    if (log) run_note("control from " + peer(r) + ": " + std::to_string(a.status) + " " + a.log);
    return command_answer(mhd, r, a);
}

MHD_Result StatusServer::Impl::command_answer(MHD_Connection* mhd, Request& r,
                                              const ControlAnswer& a) {
    if (a.status == 401)
        return answer(mhd, r, a.status, a.body, "application/json",
                      {{"WWW-Authenticate", "Bearer"}, {"Cache-Control", "no-store"}});
    return answer(mhd, r, a.status, a.body, "application/json", {{"Cache-Control", "no-store"}});
}

ControlAnswer StatusServer::Impl::await_unit(const ControlTarget& target,
                                             const ControlRequest& request, const std::string& what,
                                             std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    std::optional<ControlEvent> result;
    while (!result && !stopping_ && Clock::now() < deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        result = target.inbox->wait(std::min(left, std::chrono::milliseconds(100)));
    }
    if (!result) {
        if (stopping_) return refuse(503, what + ": the run is ending");
        return refuse(
            504, what + ": accepted, no result within " + std::to_string(wait.count()) + " ms");
    }
    const ControlEvent& e = *result;
    Json::Value v(Json::objectValue);
    v["unit"] = target.unit->label();
    v["code"] = request.code;
    const glacio::ControlCode* c = glacio::find_control_code(request.code);
    if (c != nullptr && c->setpoint) v["value"] = request.value;
    v["sent"] = e.sent;
    v["answered"] = e.answered;
    if (e.have_status) {
        v["status"] = e.status;
        v["status_text"] = control_result_row(control_result(e)).http;
    }
    v["ms"] = static_cast<Json::Int64>(e.ms);
    if (!e.why.empty()) v["why"] = e.why;
    std::string log = what + ": " + (e.answered ? "answered" : "not answered");
    if (e.have_status)
        log += ", status " + std::to_string(e.status) + " " +
               control_result_row(control_result(e)).http;
    return {e.answered ? 200 : 502, json_text(v), log};
}

}  // namespace tool
