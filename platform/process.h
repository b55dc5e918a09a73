// Starting other programs: always with an argument vector through posix_spawn, never through
// a shell, so no outside text can change what runs. URLs and folders are handed to the
// desktop with xdg-open the same way.
//
// Command texts: programs here receive an argument vector, while the option parsers of the
// launcher, the collector and the game work on one Windows-style text of /Name:"value"
// options. BuildCommandText rebuilds that text from the vector; RemoveSecretOptions takes
// options such as the session key out of a text before it is logged or shown.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Raises this process's limit of open descriptors to the most the system allows it (the
// soft limit to the hard one), for programs that accept peers: their connections before
// the handshake are bounded by what they may open (docs/p2p-peerwire.md). The limit now.
unsigned long RaiseDescriptorLimit();

// Starts argv[0] (a path when it holds '/', else looked up on PATH) with argv as given.
// workingDir empty: the caller's current folder. The child inherits the environment and every
// descriptor opened without close-on-exec (open everything else close-on-exec). False with
// error text, and errno set to the reason, when the program cannot be started (not found, not
// executable, bad folder).
bool SpawnProcess(const std::vector<std::string>& argv, const std::string& workingDir, pid_t& pid,
                  std::string* error = nullptr);

// Waits for the child to end. exitCode: its exit status, or 128 + the signal number when a
// signal ended it. False when pid is not our child.
bool WaitProcess(pid_t pid, int& exitCode);
// Like WaitProcess but returns at once: false with running = true while it still runs.
bool TryWaitProcess(pid_t pid, int& exitCode, bool& running);

// Starts argv[0] (an absolute path; never looked up on PATH) as a detached process: forked
// twice, so the caller keeps no child to reap and the program outlives it, in a session of
// its own, with standard input from /dev/null, every descriptor above 2 closed, default
// signal handling and no blocked signals. Meant for callers that live inside another
// program's process (the browser plug-in). Returns 0 once the program runs (exec succeeded),
// else the errno of the failed step; stage then tells which: 1 changing into workingDir
// (empty: stay), 2 exec, 3 fork or the set-up before it.
int SpawnDetached(const std::vector<std::string>& argv, const std::string& workingDir, int* stage = nullptr);

// Hands a URL or a folder to the desktop (xdg-open), without waiting for it; the child is
// reaped in the background. A target starting with '-' (it would be read as an option) or
// holding a control character is refused.
bool OpenWithDesktop(const std::string& target, std::string* error = nullptr);

// One text from arguments (argv without the program): an argument "/Name:value" becomes
// /Name:"value" (a value already in double quotes is taken without them), "/Name" stays, any
// other argument is copied, in double quotes when it holds a blank or a quote. Joined with
// single blanks. Inside quotes a double quote is written \" (with the backslashes before it
// doubled) and trailing backslashes follow the closing quote, so the option splitter gives
// every argument back as one token: no argument can forge another option.
std::string BuildCommandText(const std::vector<std::string>& args);

// The text of a quoted value as BuildCommandText wrote it, its escapes undone: 2k+1
// backslashes before a double quote give k backslashes and the quote; any other backslash
// is the value's own.
std::string UnescapeQuotedValue(std::string_view quoted);

// Removes every /Name:"value" or /Name:value (up to the next blank) option whose name equals
// one of names without regard to ASCII case, with one blank beside it.
std::string RemoveSecretOptions(std::string_view commandText, const std::vector<std::string>& names);

}  // namespace qv
