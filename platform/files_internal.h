// The helpers the by-path jobs (files.cpp), the held folder's jobs (folder.cpp), the
// folder's lock (folder_lock.cpp) and the INI reader of a descriptor (ini_file.cpp) share;
// for those files only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files.h"

namespace qv::files_internal {

// Sets *error (when given) from err and errno to err; false.
bool FailErrno(FileError* error, int err);
// Sets *error (when given) to Ok; true.
bool Succeed(FileError* error);
// The test hook before a temporary file is renamed over target: 0, or the errno to fail with.
int RunBeforeRenameHook(const std::string& temp, const std::string& target);
// The start of the names of target's temporary files (".<name>.tmp").
std::string TempNamePrefix(const std::string& target);
// Removes name below the open folder parentFd with everything under it, links unlinked and
// never followed, holding a bounded number of descriptors however deep the tree goes. stop,
// when given, is asked between entries (true: false with errno EINTR). What cannot be
// removed stays; false with errno of the first failure.
bool RemoveTreeAt(int parentFd, const char* name, const std::function<bool()>* stop = nullptr);
// Tries step, an exclusive step that fails with EEXIST when something is at the name, at
// name + "." and eight hexadecimal digits beside name, up to 16 names drawn at random; *made
// gets the name last tried. True once a step succeeds; false with errno at the first failure
// that is not EEXIST, or after the last name.
bool AtNameBeside(const std::string& name, std::string* made, const std::function<bool(const std::string&)>& step);
// Moves what is at name in the open folder dir to a new name beside it (as AtNameBeside
// names them), replacing nothing; *aside gets the name. False with errno.
bool MoveAside(int dir, const std::string& name, std::string* aside);
// Copies the open file in (closed here) into the new file makeTemp makes: 0 or the errno.
int CopyToNewFile(int in, const std::function<int(mode_t mode)>& makeTemp);
// fsync of the open folder fd that text names, with the test hooks.
bool SyncOpenFolder(int fd, const std::string& text);
// Calls each with the name and d_type of every entry of the open folder dir but "." and
// "..", listed from the start through a descriptor of the listing's own (dir stays open, its
// offset untouched); each returns false to end the listing early. False with errno when dir
// cannot be listed.
bool ListFolder(int dir, const std::function<bool(const char* name, unsigned char type)>& each);
// Reads the rest of the open file fd (closed here) into out, at most maxBytes.
bool ReadOpenFile(int fd, std::string& out, FileError* error, std::uint64_t maxBytes, bool plainOnly);

}  // namespace qv::files_internal
