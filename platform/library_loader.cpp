/*
 * Opens a shared library under the file name that its Windows-style name maps to, in one given
 * folder, and looks up its functions by name. Load maps the name, makes the folder absolute and
 * hands dlopen the joined path. The object it returns owns the handle and closes the library when
 * destroyed, so addresses taken from Symbol must not be used after that.
 */
#include "platform/library_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "platform/files.h"
#include "platform/text_codec.h"

namespace qv {

std::string MapLibraryFileName(std::string_view dllName) {
    // The view is given its length of 3 because the third character is a NUL, at which a plain C
    // string would end.
    if (dllName.empty() || dllName.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return {};
    }
    if (dllName.size() > 4 && EqualsNoCaseAscii(dllName.substr(dllName.size() - 4), ".dll")) {
        return std::string(dllName.substr(0, dllName.size() - 4)) + ".so";
    }
    if (dllName.size() > 3 && dllName.substr(dllName.size() - 3) == ".so") return std::string(dllName);
    return std::string(dllName) + ".so";
}

std::string FolderOfAddress(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') {
        return ParentFolder(info.dli_fname);
    }
    return ExecutableFolder();
}

LoadedLibrary::~LoadedLibrary() {
    if (m_handle) ::dlclose(m_handle);
}

std::unique_ptr<LoadedLibrary> LoadedLibrary::Load(const std::string& folder, std::string_view dllName,
                                                   std::string& error) {
    const std::string file = MapLibraryFileName(dllName);
    if (file.empty()) {
        error = "refused library name \"" + std::string(dllName) + "\"";
        return nullptr;
    }
    std::string dir = folder;
    if (dir.empty() || dir.front() != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) {
            error = "cannot resolve the library folder";
            return nullptr;
        }
        dir = dir.empty() ? std::string(cwd) : std::string(cwd) + "/" + dir;
    }
    if (dir.back() != '/') dir.push_back('/');
    std::string path = dir + file;
    ::dlerror();
    // RTLD_NOW resolves the library's own undefined symbols here, so a missing dependency fails
    // with an error text now and not at the first call into it.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return nullptr;
    }
    error.clear();
    return std::unique_ptr<LoadedLibrary>(new LoadedLibrary(handle, std::move(path)));
}

// Clearing dlerror first keeps the text of an earlier failure out of this message. A name that
// resolves to a null address counts as missing too.
void* LoadedLibrary::Symbol(const char* name, std::string* error) const {
    ::dlerror();
    void* address = ::dlsym(m_handle, name);
    if (!address) {
        if (error) {
            const char* why = ::dlerror();
            *error = std::string("missing function ") + name + " in " + m_path + (why ? std::string(": ") + why : "");
        }
        return nullptr;
    }
    return address;
}

}  // namespace qv
