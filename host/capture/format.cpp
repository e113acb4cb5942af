/*
 * Translates between entry kinds and their `event` names, in both directions, by searching one
 * shared table.
 */
#include "host/capture/format.h"

namespace tool {

namespace {

struct KindName {
    CaptureEntry::Kind kind;
    const char* name;
};
constexpr KindName kKindNames[] = {
    {CaptureEntry::Sent, "tx"},          {CaptureEntry::Received, "rx"},
    {CaptureEntry::Request, "request"},  {CaptureEntry::Late, "late"},
    {CaptureEntry::Round, "round"},      {CaptureEntry::Control, "control"},
    {CaptureEntry::Line, "line"},        {CaptureEntry::Unit, "unit"},
    {CaptureEntry::End, "end"},
};

}  // namespace

const char* capture_kind_name(CaptureEntry::Kind kind) {
    for (const KindName& k : kKindNames)
        if (k.kind == kind) return k.name;
    // Every enumerator has a row, so this is reached only by a value cast from outside the enum.
    return "tx";
}

bool capture_kind_of(const std::string& name, CaptureEntry::Kind& kind) {
    for (const KindName& k : kKindNames)
        if (name == k.name) {
            kind = k.kind;
            return true;
        }
    // `kind` keeps its old value here, so the caller must test the result.
    return false;
}

}  // namespace tool
