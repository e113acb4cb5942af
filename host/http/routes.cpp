#include "host/http/server_impl.h"
#include "host/http/status_page.h"

namespace tool {

MHD_Result StatusServer::Impl::route(MHD_Connection* mhd, Request& r, const std::string& url,
                                     const std::string& method) {
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    // The token, where there is one, authorizes alone: the Authorization
    // header carries it, and cannot carry a password beside it.
    if (post && url == "/api/control") return control(mhd, r);
    if (post && url == "/-/reload" && settings_.token) return reload(mhd, r);
    if (!settings_.web.users.empty() && !r.authorized) {
        if (const auto refused = check_password(mhd, r)) return *refused;
        if (!r.authorized) return MHD_YES;  // suspended until the check is done
    }
    if (post && url == "/-/reload") return reload(mhd, r);
    if (get && url == "/") {
        return answer(mhd, r, 200, std::string(kStatusPage), "text/html; charset=utf-8",
                      {{"Content-Security-Policy",
                        "default-src 'none'; script-src 'unsafe-inline'; style-src "
                        "'unsafe-inline'; connect-src 'self'; img-src data:"},
                       {"Cache-Control", "no-store"}});
    }
    if (get && url == "/metrics") {
        const char* accept = MHD_lookup_connection_value(mhd, MHD_HEADER_KIND, "Accept");
        const bool om = wants_openmetrics(accept != nullptr ? accept : "");
        return answer(mhd, r, 200, metrics_text(*metrics_.snapshot(), om, metrics_.figures()),
                      om ? "application/openmetrics-text; version=1.0.0; charset=utf-8"
                         : "text/plain; version=0.0.4; charset=utf-8");
    }
    if (get && url == "/api/status")
        return answer(mhd, r, 200,
                      json_text(status_json(*metrics_.snapshot(), metrics_.overviews())),
                      "application/json", {{"Cache-Control", "no-store"}});
    if (get && url == "/api/history")
        return answer(mhd, r, 200, history_text(*metrics_.snapshot(), metrics_.history()),
                      "application/json", {{"Cache-Control", "no-store"}});
    return answer(mhd, r, 404, error_body("no such page"));
}

}  // namespace tool
