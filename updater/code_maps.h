// Translation of the codes of the updater's components (the unpacker of packed files, the
// delta decoder and the peer-to-peer engine) into the updater's own result codes
// (QVUpdaterResultCode). Any code a table does not list becomes kQVUpdaterBadArgument. Last,
// the errno numbers the details print.
#pragma once

namespace qv {

int MapUnpackCode(int unpackCode);
// True for the unpacker's file-system failures (3 to 8), whose extra value is the errno.
bool UnpackCodeCarriesErrno(int unpackCode);
int MapDeltaCode(int deltaCode);
int MapEngineCode(int engineCode);

// The errno of a failed file operation as the phases' details print it: the numbers of the
// players' system (2 file not found, 3 path not found, 5 access denied, 32 sharing
// violation, 112 disk full); any other errno as it is.
int MapErrnoCode(int err);

}  // namespace qv
