#include "host/http/listen.h"

#include "host/common/text.h"

#include <cctype>

namespace tool {

ListenAddress parse_listen(const std::string& text) {
    try {
        return parse_listen_address("--listen", text, 10071);
    } catch (const UserError& e) {
        throw HttpError(e.what());
    }
}

}  // namespace tool
