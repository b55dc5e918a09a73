// patchw32.so: our stand-in for the outside patch library the second game's module calls.
// One exported entry takes the command line the module builds,
//   "<patch file>" "<folder>" -q -notzcheck -nop
// and a progress callback, and applies the patch file to the folder. The patch file is our
// own container:
//   "QVPATCH1", then entries to the end of the file, each
//   op (1 byte: 'P' put a whole file, 'D' delete a file, 'V' apply a VCDIFF delta to a
//   file), path length (uint16 LE), path (UTF-8, '/' between folders, relative to the
//   folder), data length (uint32 LE), data.
// Every path must stay inside the folder; each file is written to a temporary name and
// renamed into place. The whole container is checked before anything changes.
#pragma once

extern "C" {

// Called with id 1 when the work starts and 2 when it ends; returns a text the library
// ignores.
typedef void* (*PatchProgressCallback)(unsigned int id, void* param);

// 0 when the patch was applied; 1 a command line that is not of the form above; 2 the
// patch file cannot be read or is not a valid container; 3 a path leaves the folder;
// 4 applying an entry failed (entries before it stay applied).
__attribute__((visibility("default"))) int qvPatchApply(const char* commandLine,
                                                        PatchProgressCallback callback, int reserved);
typedef int (*qvPatchApplyFn)(const char*, PatchProgressCallback, int);
}
