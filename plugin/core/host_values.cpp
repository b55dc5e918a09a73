#include "plugin/core/host_values.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/files.h"
#include "platform/library_loader.h"

namespace qv::plugin {

bool ParseHostValue(const std::string& word, HostValue& value) {
    value = HostValue{};
    if (word == "void") return true;
    if (word == "null") {
        value.kind = HostValue::kNull;
        return true;
    }
    if (word.rfind("i:", 0) == 0) {
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(word.c_str() + 2, &end, 10);
        if (word.size() == 2 || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) return false;
        value.kind = HostValue::kInt;
        value.integer = static_cast<std::int32_t>(n);
        return true;
    }
    if (word.rfind("b:", 0) == 0) {
        if (word != "b:true" && word != "b:false") return false;
        value.kind = HostValue::kBool;
        value.boolean = word == "b:true";
        return true;
    }
    value.kind = HostValue::kString;
    value.text = word.rfind("s:", 0) == 0 ? word.substr(2) : word;
    return true;
}

bool ParseHostCommandLine(int argc, char** argv, bool allowRegistration, HostOptions& options, std::string& error) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--library" || word == "--origin") && i + 1 < argc) {
            (word == "--library" ? options.library : options.origin) = argv[++i];
        } else {
            break;
        }
    }
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (allowRegistration && (word == "register" || word == "unregister")) {
            options.commands.push_back({word, {}, {}});
        } else if (word == "call" && i + 1 < argc) {
            HostCommand call{word, argv[++i], {}};
            while (i + 1 < argc) {
                const std::string next = argv[i + 1];
                if (next == "call" || (allowRegistration && (next == "register" || next == "unregister"))) break;
                HostValue value;
                if (!ParseHostValue(next, value)) {
                    error = "bad argument: " + next;
                    return false;
                }
                call.args.push_back(value);
                ++i;
            }
            options.commands.push_back(std::move(call));
        } else {
            error = "unknown command: " + word;
            return false;
        }
    }
    if (options.commands.empty()) {
        error = "no command";
        return false;
    }
    return true;
}

bool ReadHostProgramOptions(int argc, char** argv, const HostProgram& program, HostOptions& options) {
    std::string error;
    if (!ParseHostCommandLine(argc, argv, program.allowRegistration, options, error)) {
        std::fprintf(stderr, "%s: %s\nusage: %s %s\n", program.name, error.c_str(), program.name, program.usage);
        return false;
    }
    if (options.library.empty()) options.library = ExecutableFolder() + "/" + program.libraryName;
    return true;
}

std::unique_ptr<LoadedLibrary> LoadHostLibrary(const std::string& libraryPath, std::string& error) {
    const std::size_t slash = libraryPath.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : libraryPath.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? libraryPath : libraryPath.substr(slash + 1);
    return LoadedLibrary::Load(folder, name, error);
}

std::string QuoteForHost(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7F) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace qv::plugin
