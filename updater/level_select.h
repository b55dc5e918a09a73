// Keeping the files of content levels that are not installed yet out of a version step's
// patch torrent: the level phases fetch them later.
#pragma once

#include <string_view>

#include "updater/file_info.h"
#include "updater/updater.h"

namespace qv {

class Torrent;

// Whether a torrent entry ("<torrent name>/<folder>/<rest>") carries the manifest path
// (with '/'): its rest is the path followed by the suffix of a packed file or delta
// (".zip", ".dlt.zip", ".zNN", ".dlt.zNN"), so another file whose name merely begins with
// the same text is not taken for it.
bool IsTorrentEntryOf(std::string_view entry, std::string_view path);

// Deselects, in a patch torrent, the entries of every manifest entry of a level above the
// installed one (while levels remain to be installed). 0, 1 (no torrent), 6 (stop), or an
// engine failure mapped to a result.
int DeselectLevelFiles(Torrent* torrent, const Updater& updater, const FileInfoMap& manifest);

}  // namespace qv
