// What the plug-in hosts share: a page script's argument written on a command line, and the
// command line of a host program.
//
// Arguments: "s:TEXT" a string (also any word without one of these prefixes), "i:N" a 32-bit
// integer, "b:true" / "b:false", "null", "void".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::plugin {

struct HostValue {
    enum Kind { kVoid, kNull, kBool, kInt, kString } kind = kVoid;
    bool boolean = false;
    std::int32_t integer = 0;
    std::string text;
};

// False for a malformed "i:" or "b:" argument.
bool ParseHostValue(const std::string& word, HostValue& value);

// One command of a host program: "register", "unregister" or "call METHOD ARG...".
struct HostCommand {
    std::string verb;
    std::string method;
    std::vector<HostValue> args;
};

// [--library PATH] [--origin ORIGIN] COMMAND...; false with a message on a usage error.
struct HostOptions {
    std::string library;
    std::string origin = "http://127.0.0.1";
    std::vector<HostCommand> commands;
};
bool ParseHostCommandLine(int argc, char** argv, bool allowRegistration, HostOptions& options, std::string& error);

// A printable form of a text result: in double quotes, with '"', '\' and control characters
// escaped.
std::string QuoteForHost(const std::string& text);

}  // namespace qv::plugin
