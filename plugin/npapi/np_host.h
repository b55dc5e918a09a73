// The browser side of npqvgxv3.so, as a browser that hosts NPAPI plug-ins would use it: loads
// the library by path, hands it a browser function table (memory, string identifiers, objects,
// the document origin), creates an instance for a page of a given origin, and calls the
// scripting methods by name on the instance's scriptable object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/library_loader.h"
#include "plugin/core/host_values.h"
#include "plugin/npapi/npapi_types.h"

namespace qv::np {

class NpHost {
public:
    ~NpHost();
    NpHost(const NpHost&) = delete;
    NpHost& operator=(const NpHost&) = delete;

    // Loads the library and binds its exports; nothing is called yet.
    static std::unique_ptr<NpHost> Load(const std::string& libraryPath, std::string& error);

    // The browser function table this host offers (size and version can be changed first).
    NPNetscapeFuncs& BrowserFuncs() { return m_browser; }
    NPPluginFuncs& PluginFuncs() { return m_plugin; }
    NP_GetEntryPointsFn GetEntryPoints() const { return m_getEntryPoints; }
    NP_InitializeFn Initialize() const { return m_initialize; }
    NP_GetMIMEDescriptionFn GetMimeDescription() const { return m_getMimeDescription; }
    NP_GetValueFn GetValue() const { return m_getValue; }

    // NP_GetEntryPoints then NP_Initialize with the table; the plug-in's error code.
    NPError Start();
    // NPP_New for a page of this origin, then the scriptable object; NPERR_NO_ERROR when both
    // were made.
    NPError CreateInstance(const std::string& origin);
    NPObject* Object() const { return m_object; }
    NPP Instance() { return &m_instance; }

    // Calls a method by name. The printed result: "\"text\"", a number, "void", or "call failed".
    std::string Call(const std::string& method, const std::vector<plugin::HostValue>& args);
    // GetError through the scriptable object; -1 when the call gave no number.
    std::int32_t LastError();

    // Releases the scriptable object and destroys the instance.
    void DestroyInstance();

private:
    explicit NpHost(std::unique_ptr<LoadedLibrary> library);

    std::unique_ptr<LoadedLibrary> m_library;
    NP_GetEntryPointsFn m_getEntryPoints = nullptr;
    NP_InitializeFn m_initialize = nullptr;
    NP_ShutdownFn m_shutdown = nullptr;
    NP_GetMIMEDescriptionFn m_getMimeDescription = nullptr;
    NP_GetValueFn m_getValue = nullptr;
    NPNetscapeFuncs m_browser{};
    NPPluginFuncs m_plugin{};
    bool m_started = false;
    bool m_hasInstance = false;
    NPP_t m_instance{};
    std::string m_origin;
    NPObject* m_object = nullptr;
};

}  // namespace qv::np
