// What a game module says when a write into the game folder fails: the file (or the link in
// its way) by its full path, the module result (a write failure, or a link refused), and the
// error text for the wrapper's log. Both modules end their run with it, so the caller hears
// the real cause instead of a broken connection.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "gamemodules/interface/game_updater_module.h"
#include "platform/files.h"

namespace qv::gamemodule {

struct WriteFailure {
    int32_t code = 0;   // kGameUpdaterErrorWriteFailed or kGameUpdaterErrorLinkRefused
    std::string file;   // the file, or the link that stood in its way
    std::string text;   // "Cannot write <file>: <cause>"
};

// err: the errno of the failed write of relative below game (held with the player's own
// links, see Folder). A link is refused with ELOOP (ENOTDIR for one to a file, EXDEV for one
// leading outside), so those look for it on the way.
inline WriteFailure DescribeWriteFailure(const qv::Folder& game, std::string_view relative, int err) {
    WriteFailure f;
    f.code = kGameUpdaterErrorWriteFailed;
    f.file = game.Path() + "/" + std::string(relative);
    if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
        const std::string link = qv::FindLinkOnPath(game, relative);
        if (!link.empty()) {
            f.code = kGameUpdaterErrorLinkRefused;
            f.file = link;
            f.text = "Cannot write through " + link +
                     ": a symbolic link that is not the player's own, or made after the update began";
            return f;
        }
    }
    f.text = "Cannot write " + f.file + ": " + (err != 0 ? std::strerror(err) : "the write failed");
    return f;
}

}  // namespace qv::gamemodule
