#include "host/http/server_impl.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>

namespace tool {

namespace {

constexpr const char* kRealm = "glacio-host";

}  // namespace

MHD_Result StatusServer::Impl::handle(MHD_Connection* mhd, Request& r, const std::string& url,
                                      const std::string& method, const char* upload,
                                      std::size_t* upload_size) {
    if (r.first) {
        r.first = false;
        if (r.conn != nullptr && r.conn->phase == Phase::Head) r.conn->phase = Phase::Body;
        if (r.target_size > kMaxHead)
            return answer(
                mhd, r, 414,
                error_body("request target longer than " + std::to_string(kMaxHead) + " bytes"));
        const MHD_ConnectionInfo* head =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if (head != nullptr && head->header_size > kMaxHead)
            return answer(mhd, r, 400,
                          error_body("request line and headers larger than " +
                                     std::to_string(kMaxHead) + " bytes"));
        if (MHD_get_connection_values(mhd, MHD_HEADER_KIND, nullptr, nullptr) >
            static_cast<int>(kMaxHeaders))
            return answer(mhd, r, 431,
                          error_body("more than " + std::to_string(kMaxHeaders) + " header lines"));
        return framing(mhd, r, url);
    }
    if (*upload_size > 0) {
        // A chunked body over the limit (a declared length over it was
        // refused before) is read to its end and dropped, so the client
        // hears the refusal rather than a reset; the request deadline
        // bounds how long.
        if (r.body.size() + *upload_size > kMaxBody) r.body_too_big = true;
        if (!r.body_too_big) r.body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (r.conn != nullptr) r.conn->phase = Phase::Answering;
    if (r.body_too_big) return too_large(mhd, r, url, false);
    return route(mhd, r, url, method);
}

// How the body is delimited, checked before any of it is read. Where two
// readers of the request could find different ends (two lengths, a
// length beside chunks) a request smuggled behind it would be served on
// the same connection: refused, and the connection closed. A length
// over the limit is refused at once rather than read to its end. Each
// refusal is answered before the body, so the connection is closed
// after it: what follows on it is never read as a request.
MHD_Result StatusServer::Impl::framing(MHD_Connection* mhd, Request& r, const std::string& url) {
    struct Framing {
        int lengths = 0;
        bool chunked = false;
        const char* length = nullptr;
    } f;
    MHD_get_connection_values(
        mhd, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) {
            auto* f = static_cast<Framing*>(cls);
            if (::strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) == 0) {
                ++f->lengths;
                f->length = value;
            }
            if (::strcasecmp(key, MHD_HTTP_HEADER_TRANSFER_ENCODING) == 0) f->chunked = true;
            return MHD_YES;
        },
        &f);
    if (f.lengths > 1 || (f.lengths == 1 && f.chunked))
        return answer(mhd, r, 400,
                      error_body(f.chunked ? "both Content-Length and Transfer-Encoding"
                                           : "more than one Content-Length"),
                      "application/json", {{"Connection", "close"}});
    if (f.lengths == 1) {
        // The library has refused a length that is not a number.
        errno = 0;
        const unsigned long long n = std::strtoull(f.length, nullptr, 10);
        if (errno == ERANGE || n > kMaxBody) return too_large(mhd, r, url, true);
    }
    return MHD_YES;
}

MHD_Result StatusServer::Impl::too_large(MHD_Connection* mhd, Request& r, const std::string& url,
                                         bool close) {
    if (url == "/api/control")
        refused(r, "control from " + peer(r) + ": 413 body larger than " +
                       std::to_string(kMaxBody) + " bytes");
    if (close)
        return answer(mhd, r, 413, error_body("request body too large"), "application/json",
                      {{"Connection", "close"}});
    return answer(mhd, r, 413, error_body("request body too large"));
}

MHD_Result StatusServer::Impl::answer(
    MHD_Connection* mhd, Request& r, int status, const std::string& body, const char* type,
    std::initializer_list<std::pair<const char*, std::string>> headers, bool ask_password) {
    if (r.conn != nullptr) r.conn->phase = Phase::Answering;
    MHD_Response* res = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (res == nullptr) return MHD_NO;
    MHD_add_response_header(res, "Content-Type", type);
    for (const auto& h : headers) MHD_add_response_header(res, h.first, h.second.c_str());
    const MHD_Result ok = ask_password
                              ? MHD_queue_basic_auth_fail_response(mhd, kRealm, res)
                              : MHD_queue_response(mhd, static_cast<unsigned>(status), res);
    MHD_destroy_response(res);
    return ok;
}

}  // namespace tool
