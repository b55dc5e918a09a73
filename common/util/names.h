// Checks of names and addresses that come from outside (command lines, web pages, server
// answers, settings), one helper per rule, so every reader refuses the same inputs.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// A plain name: [A-Za-z0-9_.-], 1 to maxBytes bytes, not "." or "..". Ids (GameID,
// LauncherID, convert ids) are plain names, so they can name a key or a folder only right
// under their parent.
bool IsPlainName(std::string_view name, std::size_t maxBytes = 63);

// An option name: [A-Za-z0-9_]+, as the launcher keeps unknown options of its command line.
bool IsOptionName(std::string_view name);

// A host name or address with an optional ":port" (1-65535, decimal, no leading zero): host
// letters, digits, '.', '-', '_', not starting with '-' or '.', at most 253 bytes; the whole
// at most 255 bytes.
bool IsHostAndPort(std::string_view text);

// The longest prefix of utf8 of at most maxBytes bytes that does not end inside a character.
std::string CutUtf8ToBytes(std::string_view utf8, std::size_t maxBytes);

}  // namespace qv
