// The host side of qvgxv3.so, as a container in a browser would use it: loads the library by
// path, registers and unregisters it, creates the control through its class factory with a
// site that reports the page's origin, and calls the scripting methods by name through the
// control's dispatch interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/library_loader.h"
#include "plugin/activex/qvgxv_interface.h"
#include "plugin/core/host_values.h"

namespace qv::com {

// HRESULT as text ("S_OK", "S_FALSE", "E_NOINTERFACE", or "0x80004005"-style).
std::string HresultName(HRESULT hr);

class ComHost {
public:
    ~ComHost();
    ComHost(const ComHost&) = delete;
    ComHost& operator=(const ComHost&) = delete;

    // Null with error text when the library or one of its four exports is missing.
    static std::unique_ptr<ComHost> Load(const std::string& libraryPath, std::string& error);

    HRESULT Register() const { return m_register(); }
    HRESULT Unregister() const { return m_unregister(); }
    HRESULT CanUnloadNow() const { return m_canUnloadNow(); }
    HRESULT GetClassObject(const Guid& clsid, const Guid& iid, void** object) const {
        return m_getClassObject(&clsid, &iid, object);
    }

    // Creates the control for a page of this origin (replacing an earlier one).
    HRESULT CreateControl(const std::string& origin);
    IqvgxvCtrl* Control() const { return m_control; }
    // Drops the control and its site.
    void ReleaseControl();

    // Calls a method by name. The printed result: "S_OK \"text\"", "S_OK 7", "S_FALSE", or the
    // failing HRESULT's name.
    std::string Call(const std::string& method, const std::vector<plugin::HostValue>& args);
    // GetError through dispatch.
    std::uint32_t LastError();

private:
    explicit ComHost(std::unique_ptr<LoadedLibrary> library) : m_library(std::move(library)) {}

    std::unique_ptr<LoadedLibrary> m_library;
    DllGetClassObjectFn m_getClassObject = nullptr;
    DllCanUnloadNowFn m_canUnloadNow = nullptr;
    DllRegisterServerFn m_register = nullptr;
    DllUnregisterServerFn m_unregister = nullptr;
    IqvgxvCtrl* m_control = nullptr;
    IUnknown* m_site = nullptr;
};

}  // namespace qv::com
