// Translation of the codes of the updater's components (the unpacker of packed files, the
// delta decoder and the peer-to-peer engine) into the updater's own result codes
// (QVUpdaterResultCode). Any code a table does not list becomes kQVUpdaterBadArgument.
#pragma once

namespace qv {

int MapUnpackCode(int unpackCode);
// True for the unpacker's file-system failures (3 to 8), whose extra value is the errno.
bool UnpackCodeCarriesErrno(int unpackCode);
int MapDeltaCode(int deltaCode);
int MapEngineCode(int engineCode);

}  // namespace qv
