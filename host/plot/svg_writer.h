// An SVG document written an element at a time: attributes in the order
// given, every value and text escaped for XML, numbers in tenths, one
// element a line. It knows nothing of what is drawn.
#pragma once

#include <string>
#include <vector>

namespace tool {

// Text made safe for XML: markup characters escaped, control characters
// and bytes that are no UTF-8 replaced, so the file always parses.
std::string xml_text(const std::string& s);

class SvgWriter {
public:
    // One element being written: its attributes, then one of the endings.
    class Element {
    public:
        Element& attr(const char* name, double value);  // in tenths: "72.0"
        Element& attr(const char* name, const std::string& value);
        Element& attr(const char* name, const char* value);
        void end();                              // <name .../>
        void text(const std::string& content);   // <name ...>content</name>
        void titled(const std::string& title);   // <name ...><title>title</title></name>
        void open();                             // <name ...>, its children until close()

    private:
        friend class SvgWriter;
        Element(SvgWriter& w, const char* name);
        SvgWriter& w_;
        const char* name_;
    };

    // Starts the document with its XML declaration.
    SvgWriter();
    Element element(const char* name);
    // Ends the innermost element left open.
    void close();
    // The document, every element still open closed.
    std::string finish();

private:
    std::string out_;
    std::vector<const char*> open_;
};

// A number as the writer puts it in an attribute: "%.1f".
std::string tenths(double v);

}  // namespace tool
