// qvgxv3-host: loads qvgxv3.so the way a browser's container does, and runs commands on it.
//
//   qvgxv3-host [--library PATH] [--origin ORIGIN] COMMAND...
//     register | unregister          the library's registration exports (HKCR)
//     call METHOD [ARG...]           a scripting method by name on a control made for a page
//                                    of ORIGIN (default http://127.0.0.1)
//   ARG: "s:TEXT" (or any other word) a string, "i:N" a number, "b:true", "null", "void".
//
// Each command prints one line: "register -> S_OK", or "METHOD -> RESULT; error N" with the
// control's GetError after the call. Exit status 0 when every command ran, 1 when the library
// or the control could not be loaded or made, 2 for a usage error.
#include <cstdio>

#include "plugin/activex/qvgxv_host.h"

int main(int argc, char** argv) {
    static constexpr qv::plugin::HostProgram kProgram{
        "qvgxv3-host", "[--library PATH] [--origin ORIGIN] register | unregister | call METHOD [ARG...] ...",
        "qvgxv3.so", true};
    qv::plugin::HostOptions options;
    int exitStatus = 0;
    auto host = qv::plugin::StartHostProgram<qv::com::ComHost>(argc, argv, kProgram, options, exitStatus);
    if (!host) return exitStatus;
    for (const auto& command : options.commands) {
        if (command.verb == "register" || command.verb == "unregister") {
            const auto hr = command.verb == "register" ? host->Register() : host->Unregister();
            std::printf("%s -> %s\n", command.verb.c_str(), qv::com::HresultName(hr).c_str());
            continue;
        }
        if (!host->Control()) {
            const auto hr = host->CreateControl(options.origin);
            if (hr != qv::com::S_OK) {
                std::fprintf(stderr, "qvgxv3-host: cannot create the control: %s\n", qv::com::HresultName(hr).c_str());
                return 1;
            }
        }
        const std::string result = host->Call(command.method, command.args);
        std::printf("%s -> %s; error %u\n", command.method.c_str(), result.c_str(), host->LastError());
        std::fflush(stdout);
    }
    host->ReleaseControl();
    return 0;
}
