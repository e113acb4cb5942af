#include "host/common/std_streams.h"
#include "host/common/text.h"
#include "host/http/server_impl.h"

#include <cctype>

namespace tool {

void StatusServer::Impl::refused(const Request& r, const std::string& line) {
    if (guard_.failed(address(r), Clock::now())) run_note(line);
}

MHD_Result StatusServer::Impl::throttled(MHD_Connection* mhd, Request& r,
                                         std::chrono::milliseconds left) {
    const auto secs = std::chrono::ceil<std::chrono::seconds>(left).count();
    return answer(mhd, r, 429,
                  error_body("too many wrong credentials from your address; try again later"),
                  "application/json", {{"Retry-After", std::to_string(secs)}});
}

std::optional<MHD_Result> StatusServer::Impl::check_password(MHD_Connection* mhd, Request& r) {
    const auto now = Clock::now();
    if (r.job) {
        if (!r.job->finished) return MHD_YES;
        const bool ok = r.job->ok;
        r.job.reset();
        if (ok) {
            guard_.succeeded(address(r));
            verified_[r.job_user] = r.job_password;
            r.authorized = true;
            return std::nullopt;
        }
        refused(r, "login from " + peer(r) + ": 401 wrong user or password for " +
                       shown(r.job_user, kShownUserText));
        return answer(mhd, r, 401, error_body("wrong user or password"), "application/json", {},
                      true);
    }
    char* password = nullptr;
    char* user = MHD_basic_auth_get_username_password(mhd, &password);
    const std::string u = user != nullptr ? user : "";
    const std::string p = password != nullptr ? password : "";
    const bool given = user != nullptr;
    MHD_free(user);
    MHD_free(password);
    if (!given)
        return answer(mhd, r, 401, error_body("a user and password are asked"), "application/json",
                      {}, true);
    if (const auto left = guard_.locked(address(r), now); left.count() > 0)
        return throttled(mhd, r, left);
    const auto known = verified_.find(u);
    if (known != verified_.end() && same_secret(known->second, p)) {
        r.authorized = true;
        return std::nullopt;
    }
    // An unknown name costs a check too (against another user's hash),
    // so the time of a refusal does not tell which names exist.
    const auto hash = settings_.web.users.find(u);
    const std::string h =
        hash != settings_.web.users.end() ? hash->second : settings_.web.users.begin()->second;
    const bool exists = hash != settings_.web.users.end();
    r.job_user = u;
    r.job_password = p;
    if (!defer(mhd, r, [p, h, exists](Job& job) { job.ok = password_matches(p, h) && exists; }))
        return answer(mhd, r, 503, error_body("too many requests waiting; try again"),
                      "application/json", {{"Retry-After", "1"}});
    return MHD_YES;
}

std::optional<MHD_Result> StatusServer::Impl::check_token(MHD_Connection* mhd, Request& r,
                                                          const std::string& route) {
    if (const auto left = guard_.locked(address(r), Clock::now()); left.count() > 0)
        return throttled(mhd, r, left);
    if (const std::optional<ControlAnswer> refusal = bearer_refusal(mhd)) {
        refused(r, route + " from " + peer(r) + ": " + std::to_string(refusal->status) + " " +
                       refusal->log);
        return command_answer(mhd, r, *refusal);
    }
    guard_.succeeded(address(r));
    return std::nullopt;
}

std::optional<ControlAnswer> StatusServer::Impl::bearer_refusal(MHD_Connection* mhd) const {
    const char* header = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Authorization");
    const std::string auth = header != nullptr ? header : "";
    const std::string scheme = "bearer ";
    std::string lower = auth.substr(0, scheme.size());
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auth.empty() || lower != scheme)
        return refuse(401, "no bearer token (send Authorization: Bearer TOKEN)");
    if (!same_secret(auth.substr(scheme.size()), *settings_.token))
        return refuse(401, "wrong token");
    return std::nullopt;
}

}  // namespace tool
