// Result codes of the peer-to-peer engine: signed 32-bit, 0 success. The updater maps them
// to its own result codes, so the values are fixed.
#pragma once

namespace qv::engine_result {

// Success.
inline constexpr int kOk = 0;
// Bad argument.
inline constexpr int kBadArgument = 1;
// No memory.
inline constexpr int kNoMemory = 2;
// Inconsistent torrent layout, missing component or failed start-up.
inline constexpr int kInconsistent = 3;
// Malformed torrent file.
inline constexpr int kMalformed = 4;
// Already running.
inline constexpr int kAlreadyRunning = 5;
// The torrent is stopped.
inline constexpr int kStopped = 6;
// Not present or not listed.
inline constexpr int kNotPresent = 7;
// Duplicate torrent or piece already queued.
inline constexpr int kDuplicate = 8;
// A task, event or thread could not be posted or created.
inline constexpr int kPostFailed = 9;
// Adapter list unreadable, or a peer connection could not be started.
inline constexpr int kAdapterList = 10;
// Disk full.
inline constexpr int kDiskFull = 11;
// Sharing violation.
inline constexpr int kSharingViolation = 12;
// Folder, attribute or file creation failed, or the save path is no folder.
inline constexpr int kCreateFailed = 13;
// File open failed.
inline constexpr int kOpenFailed = 14;
// File read or seek failed.
inline constexpr int kReadFailed = 15;
// File write or delete failed.
inline constexpr int kWriteFailed = 16;
// Web-seed transfer failed.
inline constexpr int kWebSeedFailed = 17;
// A piece failed its SHA-1 check for the sixth time.
inline constexpr int kHashFailedTooOften = 18;
// A message could not be sent.
inline constexpr int kSendFailed = 19;
// A bitfield operation failed.
inline constexpr int kBitfieldFailed = 20;
// The piece-buffer budget is exhausted.
inline constexpr int kBudgetExhausted = 21;
// A peer has as many requests queued as it may have.
inline constexpr int kTooManyRequests = 23;

}  // namespace qv::engine_result
