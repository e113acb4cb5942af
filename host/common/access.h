// Who the run is and whom a file belongs to, in words: what a message about a
// permission refused says so that the operator can fix it without guessing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace tool {

// The user a process runs as and the groups it has: those of the process,
// and those the group database lists for the user (a user added to a group
// after the process started has it listed but not yet in the process).
struct Identity {
    uid_t uid = 0;
    std::string user;
    std::vector<gid_t> groups;  // the process's: its effective group and the supplementary ones
    std::vector<gid_t> listed;  // the database's for the user
};

// The identity of this process.
Identity this_process();

// "user glacio (uid 998) in groups glacio, dialout".
std::string identity_text(const Identity& who);

// A file's owner, group and mode as ls shows them: "root:dialout crw-rw----".
std::string owner_text(const struct stat& st);

// The name of a user or a group, or its number when the database has none.
std::string user_name(uid_t uid);
std::string group_name(gid_t gid);

// What `who` lacks of a file `st` it needs to read (and, with `write`, to
// write; a folder, to go through too), and the fix, for a message after the
// system said "Permission denied": "the device is root:dialout crw-rw---- and
// this run is user glacio (uid 998) in groups glacio; add glacio to group
// dialout (usermod -aG dialout glacio) and restart the run". `what` names the
// file ("the device", "the folder /var/lib/glacio").
std::string access_advice(const std::string& what, const std::string& path, const struct stat& st,
                          bool write, const Identity& who);

// access_advice() for this process and the file at `path`; "" when the file
// cannot be looked at.
std::string access_advice(const std::string& what, const std::string& path, bool write);

}  // namespace tool
