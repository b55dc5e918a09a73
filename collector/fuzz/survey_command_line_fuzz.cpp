// HostSurvey's start-up values: the arguments the launcher starts it with (among them the
// update server's addresses and its error text), one per zero-separated piece of the input,
// rebuilt into the command text and read as the program reads them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "collector/collector_options.h"
#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            args.emplace_back();
        } else {
            args.back().push_back(static_cast<char>(data[i]));
        }
    }
    qv::collector::ParseCollectorCommandLine(qv::BuildCommandText(args));
    return 0;
}
