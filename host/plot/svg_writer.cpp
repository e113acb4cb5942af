/*
 * Builds an SVG document as one growing string, adding each piece the moment it is asked for. An
 * element goes out as an unfinished start tag, then its attributes, then one ending call that
 * completes it; nothing else may be written in between, as elements have no buffer of their own.
 * Those opened to hold children wait on a stack, which gives the end tags in reverse order.
 */
#include "host/plot/svg_writer.h"

#include "host/common/text.h"

#include <cstdio>

namespace tool {

// Markup characters escaped; control characters, bytes that are no UTF-8 and
// the two noncharacters XML refuses (U+FFFE, U+FFFF) replaced, so the file
// always parses.
std::string xml_text(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t n = utf8_sequence(s, i);
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF, well-formed as UTF-8, so they need their
        // own test.
        if (n == 0 || (n == 3 && s.compare(i, 2, "\xEF\xBF") == 0 &&
                       static_cast<unsigned char>(s[i + 2]) >= 0xBE)) {
            out += "\xEF\xBF\xBD";
            // A bad byte is skipped alone, so decoding resumes at the very next one.
            i += n == 0 ? 1 : n;
            continue;
        }
        if (n == 1) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                // Tabs and line breaks become spaces too.
                default: out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
            }
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out;
}

std::string tenths(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

SvgWriter::Element::Element(SvgWriter& w, const char* name) : w_(w), name_(name) {
    w_.out_ += std::string("<") + name;
}

SvgWriter::Element& SvgWriter::Element::attr(const char* name, double value) {
    return attr(name, tenths(value));
}

SvgWriter::Element& SvgWriter::Element::attr(const char* name, const char* value) {
    return attr(name, std::string(value));
}

SvgWriter::Element& SvgWriter::Element::attr(const char* name, const std::string& value) {
    w_.out_ += std::string(" ") + name + "=\"" + xml_text(value) + "\"";
    return *this;
}

void SvgWriter::Element::end() { w_.out_ += "/>\n"; }

void SvgWriter::Element::text(const std::string& content) {
    w_.out_ += ">" + xml_text(content) + "</" + name_ + ">\n";
}

void SvgWriter::Element::titled(const std::string& title) {
    w_.out_ += "><title>" + xml_text(title) + "</title></" + name_ + ">\n";
}

void SvgWriter::Element::open() {
    w_.out_ += ">\n";
    // Only the pointer is kept, so the name must live until the matching close(), as a string
    // literal does.
    w_.open_.push_back(name_);
}

SvgWriter::SvgWriter() : out_("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") {}

SvgWriter::Element SvgWriter::element(const char* name) { return Element(*this, name); }

void SvgWriter::close() {
    if (open_.empty()) return;
    out_ += std::string("</") + open_.back() + ">\n";
    open_.pop_back();
}

std::string SvgWriter::finish() {
    while (!open_.empty()) close();
    return out_;
}

}  // namespace tool
