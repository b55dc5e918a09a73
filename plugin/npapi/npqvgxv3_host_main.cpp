// npqvgxv3-host: loads npqvgxv3.so the way a browser hosting NPAPI plug-ins does, and calls
// the scripting methods of an instance embedded in a page of the given origin.
//
//   npqvgxv3-host [--library PATH] [--origin ORIGIN] call METHOD [ARG...] ...
//   ARG: "s:TEXT" (or any other word) a string, "i:N" a number, "b:true", "null", "void".
//
// Each call prints "METHOD -> RESULT; error N" with the plug-in's GetError after the call.
// Exit status 0 when every call ran, 1 when the plug-in could not be loaded, initialised or
// instantiated, 2 for a usage error.
#include <cstdio>

#include "plugin/npapi/np_host.h"

int main(int argc, char** argv) {
    static constexpr qv::plugin::HostProgram kProgram{
        "npqvgxv3-host", "[--library PATH] [--origin ORIGIN] call METHOD [ARG...] ...", "npqvgxv3.so", false};
    qv::plugin::HostOptions options;
    int exitStatus = 0;
    auto host = qv::plugin::StartHostProgram<qv::np::NpHost>(argc, argv, kProgram, options, exitStatus);
    if (!host) return exitStatus;
    if (const auto e = host->Start(); e != qv::np::NPERR_NO_ERROR) {
        std::fprintf(stderr, "npqvgxv3-host: the plug-in did not initialise (NPError %d)\n", e);
        return 1;
    }
    if (const auto e = host->CreateInstance(options.origin); e != qv::np::NPERR_NO_ERROR) {
        std::fprintf(stderr, "npqvgxv3-host: no instance or scriptable object (NPError %d)\n", e);
        return 1;
    }
    for (const auto& command : options.commands) {
        const std::string result = host->Call(command.method, command.args);
        std::printf("%s -> %s; error %d\n", command.method.c_str(), result.c_str(), host->LastError());
        std::fflush(stdout);
    }
    return 0;
}
