// Loading the libraries the programs bind at run time. A library named "X.dll" by the
// updater binding is the file "X.so" in a given folder (normally the loading program's
// folder), opened by absolute path with dlopen(RTLD_NOW | RTLD_LOCAL) so no search path can
// substitute another file, and its functions are bound by name with dlsym.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qv {

// "X.dll" (any case of ".dll") -> "X.so"; a name without ".dll" gets ".so" appended unless it
// already ends with ".so". Empty result for an empty name or one holding '/', '\' or NUL.
std::string MapLibraryFileName(std::string_view dllName);

// The folder of the loaded file (a library or the program) that holds the address, so a
// library finds the files that lie beside it; the program's folder when the loader knows no
// absolute path for it.
std::string FolderOfAddress(const void* address);

class LoadedLibrary {
public:
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Opens MapLibraryFileName(dllName) in folder (an absolute folder; a relative one is made
    // absolute against the current folder). Null with error text on failure.
    static std::unique_ptr<LoadedLibrary> Load(const std::string& folder, std::string_view dllName,
                                               std::string& error);

    // Address of the exported name, or null with error text.
    void* Symbol(const char* name, std::string* error = nullptr) const;
    // Binds fn to the exported name; false (fn null) when it is missing.
    template <typename Fn>
    bool Bind(const char* name, Fn*& fn, std::string* error = nullptr) const {
        fn = reinterpret_cast<Fn*>(Symbol(name, error));
        return fn != nullptr;
    }

    const std::string& Path() const { return m_path; }

private:
    LoadedLibrary(void* handle, std::string path) : m_handle(handle), m_path(std::move(path)) {}
    void* m_handle;
    std::string m_path;
};

}  // namespace qv
