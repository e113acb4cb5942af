// What a message about a permission refused says: whom the file belongs to,
// who the run is, and the one fix that applies.
#include "host/common/access.h"

#include <gtest/gtest.h>

#include <string>

namespace tool {
namespace {

struct stat file(mode_t mode, uid_t uid, gid_t gid) {
    struct stat st {};
    st.st_mode = mode;
    st.st_uid = uid;
    st.st_gid = gid;
    return st;
}

TEST(AccessAdvice, NamesTheOwnerTheRunAndTheFixThatApplies) {
    const gid_t dialout = 20, own = 998, other = 997;
    const uid_t me = 998, root = 0;
    const std::string g = group_name(dialout);
    struct Case {
        const char* what;
        struct stat st;
        std::vector<gid_t> listed;
        bool write;
        std::string says;  // "" for no advice
    };
    const Case cases[] = {
        {"a device of a group the user is not in",
         file(S_IFCHR | 0660, root, dialout),
         {own},
         true,
         "add glacio to group " + g + " (usermod -aG " + g + " glacio) and restart the run"},
        {"added to the group after the start",
         file(S_IFCHR | 0660, root, dialout),
         {own, dialout},
         true,
         "glacio was added to group " + g + " after this run started: restart the run"},
        {"a device only its owner may open",
         file(S_IFCHR | 0600, root, dialout),
         {own},
         true,
         "give the device a group glacio is in and mode 0660"},
        {"a folder of root's",
         file(S_IFDIR | 0755, root, root),
         {own},
         true,
         "give it to the user (chown glacio /f) or choose one glacio may read and write"},
        {"the user's own folder without write",
         file(S_IFDIR | 0555, me, own),
         {own},
         true,
         "its owner may not read and write it: chmod u+rwx /f"},
        {"a group that lacks the access",
         file(S_IFDIR | 0750, root, other),
         {own},
         true,
         "give it to the user"},
        {"the bits allow it", file(S_IFREG | 0644, root, root), {own}, false, ""},
    };
    Identity who;
    who.uid = me;
    who.user = "glacio";
    who.groups = {own};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        who.listed = c.listed;
        const std::string advice = access_advice("the file", "/f", c.st, c.write, who);
        if (c.says.empty()) {
            EXPECT_EQ(advice, "");
            continue;
        }
        EXPECT_NE(advice.find(c.says), std::string::npos) << advice;
        EXPECT_EQ(advice.find("the file is " + owner_text(c.st) +
                              " and this run is user glacio (uid 998) in group "),
                  0u)
            << advice;
    }
    EXPECT_EQ(owner_text(file(S_IFCHR | 0660, root, dialout)), "root:" + g + " crw-rw----");
}

}  // namespace
}  // namespace tool
