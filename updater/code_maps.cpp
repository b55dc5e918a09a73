#include "updater/code_maps.h"

#include <cerrno>

namespace qv {

int MapUnpackCode(int unpackCode) {
    switch (unpackCode) {
    case 0: return 0;
    case 2: return 2;
    case 3: return 13;  // disk full
    case 4: return 14;  // create
    case 5: return 15;  // open
    case 6: return 16;  // read
    case 7: return 17;  // write
    case 8: return 24;  // sharing violation
    case 9: return 19;  // corrupt packed file
    case 10: return 6;  // stopped
    default: return 1;
    }
}

bool UnpackCodeCarriesErrno(int unpackCode) { return unpackCode >= 3 && unpackCode <= 8; }

int MapDeltaCode(int deltaCode) {
    switch (deltaCode) {
    case 0: return 0;
    case 2: return 2;
    case 3: case 4: case 5: case 6: case 7: return MapUnpackCode(deltaCode);
    case 8: return 24;
    case 9: case 10: return 20;  // delta invalid or installed file missing
    default: return 1;
    }
}

int MapEngineCode(int engineCode) {
    switch (engineCode) {
    case 0: return 0;
    case 2: case 21: return 2;
    case 3: case 22: return 3;
    case 4: case 5: case 6: case 7: case 8: case 20: return 25;
    case 9: return 7;
    case 10: case 19: return 8;
    case 11: return 13;
    case 12: return 24;
    case 13: return 14;
    case 14: return 15;
    case 15: return 16;
    case 16: return 17;
    case 17: case 18: return 18;
    default: return 1;
    }
}

int MapErrnoCode(int err) {
    switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EBUSY: case ETXTBSY: return 32;
    case ENOSPC: case EDQUOT: return 112;
    case EACCES: case EPERM: case EROFS: return 5;
    default: return err;
    }
}

}  // namespace qv
