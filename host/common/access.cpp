#include "host/common/access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

namespace tool {

namespace {

bool has(const std::vector<gid_t>& groups, gid_t g) {
    return std::find(groups.begin(), groups.end(), g) != groups.end();
}

// The permission bits of the class `who` falls in for `st` (owner, group or
// others, the first that applies, as the kernel decides), shifted to 0..7.
unsigned class_bits(const struct stat& st, const Identity& who, const std::vector<gid_t>& groups) {
    if (st.st_uid == who.uid) return (st.st_mode >> 6) & 7u;
    if (has(groups, st.st_gid)) return (st.st_mode >> 3) & 7u;
    return st.st_mode & 7u;
}

unsigned needed_bits(const struct stat& st, bool write) {
    return 4u | (write ? 2u : 0u) | (S_ISDIR(st.st_mode) ? 1u : 0u);
}

}  // namespace

Identity this_process() {
    Identity who;
    who.uid = ::geteuid();
    who.user = user_name(who.uid);
    who.groups.push_back(::getegid());
    const int n = ::getgroups(0, nullptr);
    if (n > 0) {
        std::vector<gid_t> more(static_cast<std::size_t>(n));
        const int got = ::getgroups(n, more.data());
        for (int i = 0; i < got; ++i)
            if (!has(who.groups, more[static_cast<std::size_t>(i)]))
                who.groups.push_back(more[static_cast<std::size_t>(i)]);
    }
    if (const passwd* pw = ::getpwuid(who.uid)) {
        int count = 64;
        std::vector<gid_t> listed(static_cast<std::size_t>(count));
        if (::getgrouplist(pw->pw_name, pw->pw_gid, listed.data(), &count) >= 0) {
            listed.resize(static_cast<std::size_t>(count));
            who.listed = listed;
        }
    }
    return who;
}

std::string user_name(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
    return std::to_string(gid);
}

std::string identity_text(const Identity& who) {
    std::string text = "user " + who.user + " (uid " + std::to_string(who.uid) + ") in group";
    text += who.groups.size() == 1 ? " " : "s ";
    for (std::size_t i = 0; i < who.groups.size(); ++i)
        text += (i == 0 ? "" : ", ") + group_name(who.groups[i]);
    return text;
}

std::string owner_text(const struct stat& st) {
    const mode_t m = st.st_mode;
    std::string mode = S_ISCHR(m) ? "c" : S_ISDIR(m) ? "d" : S_ISBLK(m) ? "b" : "-";
    const char* letters = "rwx";
    for (int shift = 6; shift >= 0; shift -= 3)
        for (int bit = 0; bit < 3; ++bit)
            mode += (m >> (shift + 2 - bit)) & 1u ? letters[bit] : '-';
    return user_name(st.st_uid) + ":" + group_name(st.st_gid) + " " + mode;
}

std::string access_advice(const std::string& what, const std::string& path, const struct stat& st,
                          bool write, const Identity& who) {
    const std::string facts =
        what + " is " + owner_text(st) + " and this run is " + identity_text(who) + "; ";
    const unsigned need = needed_bits(st, write);
    const bool group_gives = (((st.st_mode >> 3) & 7u) & need) == need;
    const std::string group = group_name(st.st_gid);
    const std::string access = write ? "read and write" : "read";
    // The bits allow it: what refused is not the file's mode (a folder above,
    // a security module), and nothing here can say more.
    if ((class_bits(st, who, who.groups) & need) == need) return "";
    if (st.st_uid == who.uid)
        return facts + "its owner may not " + access + " it: chmod u+" + (write ? "rw" : "r") +
               (S_ISDIR(st.st_mode) ? "x " : " ") + path;
    if (group_gives) {
        if (has(who.listed, st.st_gid))
            return facts + who.user + " was added to group " + group +
                   " after this run started: restart the run for it to take effect";
        return facts + "add " + who.user + " to group " + group + " (usermod -aG " + group + " " +
               who.user + ") and restart the run";
    }
    if (S_ISCHR(st.st_mode))
        return facts + "give the device a group " + who.user +
               " is in and mode 0660 (a udev rule: GROUP=\"dialout\", MODE=\"0660\")";
    return facts + "give it to the user (chown " + who.user + " " + path + ") or choose one " +
           who.user + " may " + access;
}

std::string access_advice(const std::string& what, const std::string& path, bool write) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    return access_advice(what, path, st, write, this_process());
}

}  // namespace tool
