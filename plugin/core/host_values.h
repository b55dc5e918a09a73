// What the plug-in hosts share: a page script's argument written on a command line, and the
// command line of a host program.
//
// Arguments: "s:TEXT" a string (also any word without one of these prefixes), "i:N" a 32-bit
// integer, "b:true" / "b:false", "null", "void".
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace qv {
class LoadedLibrary;
}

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

// What tells the host programs apart at their start.
struct HostProgram {
    const char* name;         // "qvgxv3-host"
    const char* usage;        // the usage after the program's name
    const char* libraryName;  // the library beside the program, used without --library
    bool allowRegistration;   // "register" and "unregister" are commands
};
// A host program's command line: options as ParseHostCommandLine reads them, with the library
// beside the program unless --library names one. False after printing the error and the
// usage to stderr.
bool ReadHostProgramOptions(int argc, char** argv, const HostProgram& program, HostOptions& options);

// A host program's start: its options, then its host (ComHost, NpHost) loaded from the
// library. Null after printing why, with exitStatus 2 for a usage error, 1 when the library
// did not load.
template <class Host>
std::unique_ptr<Host> StartHostProgram(int argc, char** argv, const HostProgram& program, HostOptions& options,
                                       int& exitStatus) {
    if (!ReadHostProgramOptions(argc, argv, program, options)) {
        exitStatus = 2;
        return nullptr;
    }
    std::string error;
    auto host = Host::Load(options.library, error);
    if (!host) {
        std::fprintf(stderr, "%s: %s\n", program.name, error.c_str());
        exitStatus = 1;
    }
    return host;
}

// Opens the library at libraryPath (a relative one against the current folder); null with
// error text on failure.
std::unique_ptr<LoadedLibrary> LoadHostLibrary(const std::string& libraryPath, std::string& error);

// A printable form of a text result: in double quotes, with '"', '\' and control characters
// escaped.
std::string QuoteForHost(const std::string& text);

}  // namespace qv::plugin
