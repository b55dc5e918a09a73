// qvgxv3.so: the ActiveX-style control qvgxvCtrl over the web-bridge core, its class factory
// and module (lock count, registration into HKCR), and the four server exports.
//
// The control is apartment-threaded: all calls of one control come on the thread that made
// it. It draws nothing, fires no events and keeps no data beyond its site and its safety
// options. The page's origin comes from the site the container sets (IPageOrigin); without a
// site every method but GetError is refused by the core's origin check.
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/registry_store.h"
#include "platform/text_codec.h"
#include "plugin/activex/qvgxv_interface.h"
#include "plugin/core/web_bridge.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv::com {
namespace {

using plugin::WebBridge;

// The module: objects alive plus server locks.
std::atomic<long> g_moduleLocks{0};

// The longest game id the control converts (the specified 260-unit buffer with its zero).
constexpr std::uint32_t kMaxGameIdUnits = 259;

// A BSTR from the host, converted by its length: no embedded zero, valid UTF-16.
bool FromBstr(const char16_t* text, std::string& out) {
    out.clear();
    if (!text) return true;
    const std::u16string_view units(text, SysStringLen(text));
    if (units.find(u'\0') != std::u16string_view::npos) return false;
    return Utf16ToUtf8(units, out);
}

// A new BSTR of UTF-8 text; null when it cannot be made.
BSTR ToBstr(const std::string& text) {
    std::u16string units;
    if (!Utf8ToUtf16(text, units)) return nullptr;
    return SysAllocStringLen(units.data(), static_cast<std::uint32_t>(units.size()));
}

HRESULT ReturnText(bool ok, const std::string& text, BSTR* out) {
    if (!ok) return S_FALSE;
    BSTR result = ToBstr(text);
    if (!result) return E_OUTOFMEMORY;
    *out = result;
    return S_OK;
}

struct MethodEntry {
    const char* name;
    DISPID id;
    std::uint32_t maxArgs;
};
constexpr MethodEntry kMethods[] = {
    {"GetUniqueKey", DISPID_GetUniqueKey, 0},     {"GetMacAddr", DISPID_GetMacAddr, 0},
    {"IsGameInstalled", DISPID_IsGameInstalled, 1}, {"StartLauncher", DISPID_StartLauncher, 1},
    {"IsLauncherInstalled", DISPID_IsLauncherInstalled, 0}, {"GetError", DISPID_GetError, 0},
};

class CqvgxvCtrl final : public IqvgxvCtrl, public IObjectSafety, public IObjectWithSite {
public:
    CqvgxvCtrl() { ++g_moduleLocks; }
    ~CqvgxvCtrl() {
        if (m_site) m_site->Release();
        --g_moduleLocks;
    }

    // IUnknown (one identity: every interface hands out the same count)
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IqvgxvCtrl) {
            *object = static_cast<IqvgxvCtrl*>(this);
        } else if (iid == IID_IObjectSafety) {
            *object = static_cast<IObjectSafety*>(this);
        } else if (iid == IID_IObjectWithSite) {
            *object = static_cast<IObjectWithSite*>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return m_refs.Add(); }
    std::uint32_t Release() override { return m_refs.Release(this); }

    // IDispatch over the method table
    HRESULT GetTypeInfoCount(std::uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(std::uint32_t, void** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const char16_t* name, std::uint32_t length, DISPID* id) override {
        if (!name || !id) return E_POINTER;
        std::string text;
        if (!Utf16ToUtf8(std::u16string_view(name, length), text)) return DISP_E_UNKNOWNNAME;
        for (const auto& m : kMethods) {
            if (EqualsNoCaseAscii(text, m.name)) {
                *id = m.id;
                return S_OK;
            }
        }
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT Invoke(DISPID id, const Variant* args, std::uint32_t count, Variant* result) override;

    // IqvgxvCtrl
    HRESULT GetUniqueKey(BSTR* uniqueKey) override {
        if (!uniqueKey) return E_POINTER;
        char buffer[plugin::kUniqueKeyBufferBytes] = {};
        const bool ok = WebBridge::GetUniqueKeyText(Origin(), buffer, sizeof buffer);
        return ReturnText(ok, buffer, uniqueKey);
    }
    HRESULT GetMacAddr(BSTR* macAddr) override {
        if (!macAddr) return E_POINTER;
        char buffer[plugin::kMacBufferBytes] = {};
        const bool ok = WebBridge::GetMacAddrText(Origin(), buffer, sizeof buffer);
        return ReturnText(ok, buffer, macAddr);
    }
    HRESULT IsGameInstalled(BSTR gameId, BSTR* path) override {
        if (!path) return E_POINTER;
        std::string id;
        // An id that does not convert or does not fit its buffer finds nothing.
        if (SysStringLen(gameId) > kMaxGameIdUnits || !FromBstr(gameId, id)) {
            plugin::SetLastBridgeError(plugin::kBridgeOk);
            return S_FALSE;
        }
        std::string folder;
        const bool ok = WebBridge::CheckGameInstalled(Origin(), gameId ? id.c_str() : nullptr, &folder,
                                                      plugin::kTextBufferUnits);
        return ReturnText(ok, folder, path);
    }
    HRESULT StartLauncher(BSTR param) override {
        std::string text;
        if (!FromBstr(param, text)) {
            plugin::SetLastBridgeError(plugin::kBadParameter);
            return S_FALSE;
        }
        return WebBridge::RunLauncher(Origin(), param ? text.c_str() : nullptr) ? S_OK : S_FALSE;
    }
    HRESULT IsLauncherInstalled(BSTR* version) override {
        if (!version) return E_POINTER;
        std::string text;
        const bool ok = WebBridge::CheckLauncherInstalled(Origin(), &text, plugin::kTextBufferUnits);
        return ReturnText(ok, text, version);
    }
    HRESULT GetError(std::uint32_t* errorCode) override {
        if (!errorCode) return E_POINTER;
        *errorCode = plugin::GetLastBridgeError();
        return S_OK;
    }

    // IObjectSafety: safe for untrusted callers, never for untrusted data.
    HRESULT GetInterfaceSafetyOptions(const Guid& iid, std::uint32_t* supported, std::uint32_t* enabled) override {
        if (!supported || !enabled) return E_POINTER;
        void* probe = nullptr;
        if (QueryInterface(iid, &probe) != S_OK) {
            *supported = *enabled = 0;
            return E_NOINTERFACE;
        }
        static_cast<IUnknown*>(probe)->Release();
        *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER;
        *enabled = m_safety;
        return S_OK;
    }
    HRESULT SetInterfaceSafetyOptions(const Guid& iid, std::uint32_t mask, std::uint32_t enabled) override {
        void* probe = nullptr;
        if (QueryInterface(iid, &probe) != S_OK) return E_NOINTERFACE;
        static_cast<IUnknown*>(probe)->Release();
        if (mask & ~INTERFACESAFE_FOR_UNTRUSTED_CALLER) return E_FAIL;
        m_safety = (m_safety & ~mask) | (enabled & mask);
        return S_OK;
    }

    // IObjectWithSite
    HRESULT SetSite(IUnknown* site) override {
        if (site) site->AddRef();
        if (m_site) m_site->Release();
        m_site = site;
        return S_OK;
    }
    HRESULT GetSite(const Guid& iid, void** site) override {
        if (!site) return E_POINTER;
        *site = nullptr;
        return m_site ? m_site->QueryInterface(iid, site) : E_FAIL;
    }

private:
    std::string Origin() const {
        if (!m_site) return {};
        void* query = nullptr;
        if (m_site->QueryInterface(IID_IPageOrigin, &query) != S_OK || !query) return {};
        auto* pageOrigin = static_cast<IPageOrigin*>(query);
        BSTR text = nullptr;
        std::string origin;
        if (pageOrigin->GetPageOrigin(&text) != S_OK || !FromBstr(text, origin)) origin.clear();
        SysFreeString(text);
        pageOrigin->Release();
        return origin;
    }

    RefCount m_refs;
    std::uint32_t m_safety = 0;
    IUnknown* m_site = nullptr;
};

// A script's argument as the string a method takes: strings as they are, numbers as decimal
// text (as a script engine converts them), nothing or null as a null BSTR.
HRESULT ArgumentAsBstr(const Variant* args, std::uint32_t count, BSTR& text, bool& owned) {
    text = nullptr;
    owned = false;
    if (count == 0) return S_OK;
    const Variant& arg = args[0];
    switch (arg.vt) {
    case VT_EMPTY:
    case VT_NULL:
        return S_OK;
    case VT_BSTR:
        text = arg.bstrVal;
        return S_OK;
    case VT_I4:
    case VT_UI4: {
        const std::string digits = arg.vt == VT_I4 ? std::to_string(arg.lVal) : std::to_string(arg.ulVal);
        text = ToBstr(digits);
        owned = true;
        return text ? S_OK : E_OUTOFMEMORY;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

HRESULT CqvgxvCtrl::Invoke(DISPID id, const Variant* args, std::uint32_t count, Variant* result) {
    const MethodEntry* method = nullptr;
    for (const auto& m : kMethods) {
        if (m.id == id) method = &m;
    }
    if (!method) return DISP_E_MEMBERNOTFOUND;
    if (count > method->maxArgs || (count > 0 && !args)) return DISP_E_BADPARAMCOUNT;
    Variant unused;
    Variant* out = result ? result : &unused;
    VariantInit(out);
    BSTR text = nullptr;
    HRESULT hr = S_OK;
    switch (id) {
    case DISPID_GetUniqueKey:
        hr = GetUniqueKey(&text);
        break;
    case DISPID_GetMacAddr:
        hr = GetMacAddr(&text);
        break;
    case DISPID_IsLauncherInstalled:
        hr = IsLauncherInstalled(&text);
        break;
    case DISPID_IsGameInstalled:
    case DISPID_StartLauncher: {
        BSTR arg = nullptr;
        bool owned = false;
        hr = ArgumentAsBstr(args, count, arg, owned);
        if (hr != S_OK) return hr;
        hr = id == DISPID_StartLauncher ? StartLauncher(arg) : IsGameInstalled(arg, &text);
        if (owned) SysFreeString(arg);
        break;
    }
    case DISPID_GetError:
        out->vt = VT_UI4;
        return GetError(&out->ulVal);
    }
    if (hr == S_OK && text) {
        out->vt = VT_BSTR;
        out->bstrVal = text;
    }
    if (out == &unused) VariantClear(&unused);
    return hr;
}

class CqvgxvFactory final : public IClassFactory {
public:
    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IClassFactory)) return E_NOINTERFACE;
        *object = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    // The factory is the module's one static object: its references keep the module locked.
    std::uint32_t AddRef() override { return static_cast<std::uint32_t>(++g_moduleLocks); }
    std::uint32_t Release() override { return static_cast<std::uint32_t>(--g_moduleLocks); }

    HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        auto* control = new (std::nothrow) CqvgxvCtrl();
        if (!control) return E_OUTOFMEMORY;
        control->AddRef();
        const HRESULT hr = control->QueryInterface(iid, object);
        control->Release();
        return hr;
    }
    HRESULT LockServer(std::int32_t lock) override {
        if (lock) {
            ++g_moduleLocks;
        } else {
            --g_moduleLocks;
        }
        return S_OK;
    }
};

CqvgxvFactory g_factory;

// ---- registration into HKCR ----

constexpr const char* kDefault = "@";  // a key's default value
constexpr const char* kProgId = "qvgxv.qvgxvCtrl.3";
constexpr const char* kVersionIndependentProgId = "qvgxv.qvgxvCtrl";
constexpr const char* kClassName = "qvgxvCtrl Class";
constexpr std::uint32_t kOleMiscStatus = 0x20591;

std::string ModulePath() {
    Dl_info info{};
    if (!::dladdr(reinterpret_cast<void*>(&ModulePath), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    return ::realpath(info.dli_fname, resolved) ? std::string(resolved) : std::string(info.dli_fname);
}

std::string Hkcr(const std::string& path) { return "HKCR\\" + path; }

// The keys registration writes below HKCR, removed whole on unregistration, in the order of
// removal (the parents "AppID", "CLSID", "Interface" and "TypeLib" always stay).
std::vector<std::string> RegisteredKeys() {
    return {
        Hkcr("TypeLib\\" + GuidToString(LIBID_qvgxvLib)),
        Hkcr("Interface\\" + GuidToString(DIID_IqvgxvCtrlEvents)),
        Hkcr("Interface\\" + GuidToString(IID_IqvgxvCtrl)),
        Hkcr("CLSID\\" + GuidToString(CLSID_qvgxvCtrl)),
        Hkcr(kVersionIndependentProgId),
        Hkcr(kProgId),
        Hkcr("AppID\\qvgxv.DLL"),
        Hkcr("AppID\\" + GuidToString(APPID_qvgxv)),
    };
}

bool Unregister() {
    RegistryStore store;
    bool ok = true;
    for (const auto& key : RegisteredKeys()) {
        const RegistryError e = store.DeleteKey(key);
        ok = ok && (e == RegistryError::Ok || e == RegistryError::NotFound);
    }
    return ok;
}

bool Register() {
    const std::string module = ModulePath();
    if (module.empty()) return false;
    const std::string folder = module.substr(0, module.rfind('/') + 1);
    const std::string clsid = GuidToString(CLSID_qvgxvCtrl);
    const std::string appId = GuidToString(APPID_qvgxv);
    const std::string libId = GuidToString(LIBID_qvgxvLib);
    const std::string classKey = Hkcr("CLSID\\" + clsid);
    struct Entry {
        std::string key;
        const char* name;  // null: the key alone
        std::string value;
    };
    const std::vector<Entry> entries{
        // The application id.
        {Hkcr("AppID"), nullptr, {}},
        {Hkcr("AppID\\" + appId), kDefault, "qvgxv"},
        {Hkcr("AppID\\qvgxv.DLL"), "AppID", appId},
        // The control's class.
        {Hkcr(kProgId), kDefault, kClassName},
        {Hkcr(std::string(kProgId) + "\\CLSID"), kDefault, clsid},
        {Hkcr(kVersionIndependentProgId), kDefault, kClassName},
        {Hkcr(std::string(kVersionIndependentProgId) + "\\CLSID"), kDefault, clsid},
        {Hkcr(std::string(kVersionIndependentProgId) + "\\CurVer"), kDefault, kProgId},
        {Hkcr("CLSID"), nullptr, {}},
        {classKey, kDefault, kClassName},
        {classKey + "\\ProgID", kDefault, kProgId},
        {classKey + "\\VersionIndependentProgID", kDefault, kVersionIndependentProgId},
        {classKey + "\\Programmable", nullptr, {}},
        {classKey + "\\InprocServer32", kDefault, module},
        {classKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
        {classKey, "AppID", appId},
        {classKey + "\\Control", nullptr, {}},
        {classKey + "\\ToolboxBitmap32", kDefault, module + ", 102"},
        {classKey + "\\MiscStatus", kDefault, "0"},
        {classKey + "\\MiscStatus\\1", kDefault, std::to_string(kOleMiscStatus)},
        {classKey + "\\TypeLib", kDefault, libId},
        {classKey + "\\Version", kDefault, "1.0"},
        // The type library (the method table in this module) and its interfaces.
        {Hkcr("TypeLib\\" + libId + "\\1.0"), kDefault, "qvgxv 1.0 Type Library"},
        {Hkcr("TypeLib\\" + libId + "\\1.0\\0\\linux64"), kDefault, module},
        {Hkcr("TypeLib\\" + libId + "\\1.0\\FLAGS"), kDefault, "0"},
        {Hkcr("TypeLib\\" + libId + "\\1.0\\HELPDIR"), kDefault, folder},
        {Hkcr("Interface\\" + GuidToString(IID_IqvgxvCtrl)), kDefault, "IqvgxvCtrl"},
        {Hkcr("Interface\\" + GuidToString(IID_IqvgxvCtrl) + "\\TypeLib"), kDefault, libId},
        {Hkcr("Interface\\" + GuidToString(IID_IqvgxvCtrl) + "\\TypeLib"), "Version", "1.0"},
        {Hkcr("Interface\\" + GuidToString(DIID_IqvgxvCtrlEvents)), kDefault, "_IqvgxvCtrlEvents"},
        {Hkcr("Interface\\" + GuidToString(DIID_IqvgxvCtrlEvents) + "\\TypeLib"), kDefault, libId},
        {Hkcr("Interface\\" + GuidToString(DIID_IqvgxvCtrlEvents) + "\\TypeLib"), "Version", "1.0"},
    };
    RegistryStore store;
    for (const auto& e : entries) {
        const RegistryError error = e.name ? store.SetString(e.key, e.name, e.value) : store.CreateKey(e.key);
        if (error != RegistryError::Ok) return false;
    }
    return true;
}

}  // namespace
}  // namespace qv::com

using namespace qv::com;

QV_EXPORT HRESULT DllCanUnloadNow() { return g_moduleLocks.load() == 0 ? S_OK : S_FALSE; }

QV_EXPORT HRESULT DllGetClassObject(const Guid* clsid, const Guid* iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!clsid || !iid) return E_INVALIDARG;
    if (!(*clsid == CLSID_qvgxvCtrl)) return CLASS_E_CLASSNOTAVAILABLE;
    return g_factory.QueryInterface(*iid, object);
}

QV_EXPORT HRESULT DllRegisterServer() {
    if (Register()) return S_OK;
    // Nothing half-written stays behind.
    Unregister();
    return SELFREG_E_CLASS;
}

QV_EXPORT HRESULT DllUnregisterServer() { return Unregister() ? S_OK : SELFREG_E_CLASS; }
