#include "host/http/exposition.h"

#include "host/http/metrics.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace tool {

std::string double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

namespace {

std::string escape_label(const std::string& v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

}  // namespace

void Exposition::family(const std::string& name, const char* type, const char* help,
                        const char* unit) {
    sample_name_ = name;
    std::string family = name;
    const std::string suffix = std::strcmp(type, "counter") == 0 ? "_total"
                               : std::strcmp(type, "info") == 0  ? "_info"
                                                                 : "";
    if (!suffix.empty()) sample_name_ += suffix;
    if (!om_) family = sample_name_;
    const char* shown = !om_ && std::strcmp(type, "info") == 0 ? "gauge" : type;
    out_ << "# HELP " << family << ' ' << help << '\n';
    out_ << "# TYPE " << family << ' ' << shown << '\n';
    if (om_ && unit != nullptr) out_ << "# UNIT " << family << ' ' << unit << '\n';
}

void Exposition::sample(const Labels& labels, const std::string& value) {
    out_ << sample_name_;
    if (!labels.empty()) {
        out_ << '{';
        for (std::size_t i = 0; i < labels.size(); ++i)
            out_ << (i == 0 ? "" : ",") << labels[i].first << "=\""
                 << escape_label(labels[i].second) << '"';
        out_ << '}';
    }
    out_ << ' ' << value << '\n';
}

std::string Exposition::finish() {
    if (om_) out_ << "# EOF\n";
    return out_.str();
}

bool wants_openmetrics(const std::string& accept) {
    return accept.find("application/openmetrics-text") != std::string::npos;
}

}  // namespace tool
