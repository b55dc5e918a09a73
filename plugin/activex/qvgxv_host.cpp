#include "plugin/activex/qvgxv_host.h"

#include <cstdio>

#include "platform/text_codec.h"

namespace qv::com {
namespace {

BSTR NewBstr(const std::string& utf8) {
    std::u16string units;
    if (!Utf8ToUtf16(utf8, units)) return nullptr;
    return SysAllocStringLen(units.data(), static_cast<std::uint32_t>(units.size()));
}

std::string FromBstr(const char16_t* text) {
    std::string out;
    if (text && !Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)), out)) return "<invalid UTF-16>";
    return out;
}

// The container's site for one control: tells the page's origin.
class PageSite final : public IPageOrigin {
public:
    explicit PageSite(std::string origin) : m_origin(std::move(origin)) {}

    HRESULT QueryInterface(const Guid& iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IPageOrigin)) return E_NOINTERFACE;
        *object = static_cast<IPageOrigin*>(this);
        AddRef();
        return S_OK;
    }
    std::uint32_t AddRef() override { return m_refs.Add(); }
    std::uint32_t Release() override { return m_refs.Release(this); }
    HRESULT GetPageOrigin(BSTR* origin) override {
        if (!origin) return E_POINTER;
        *origin = NewBstr(m_origin);
        return *origin ? S_OK : E_OUTOFMEMORY;
    }

private:
    friend class qv::com::RefCount;  // only the last Release deletes a site
    ~PageSite() = default;
    std::string m_origin;
    RefCount m_refs;
};

}  // namespace

std::string HresultName(HRESULT hr) {
    switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_POINTER: return "E_POINTER";
    case E_FAIL: return "E_FAIL";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case DISP_E_UNKNOWNNAME: return "DISP_E_UNKNOWNNAME";
    case DISP_E_BADPARAMCOUNT: return "DISP_E_BADPARAMCOUNT";
    case DISP_E_TYPEMISMATCH: return "DISP_E_TYPEMISMATCH";
    case CLASS_E_CLASSNOTAVAILABLE: return "CLASS_E_CLASSNOTAVAILABLE";
    case SELFREG_E_CLASS: return "SELFREG_E_CLASS";
    default: break;
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

ComHost::~ComHost() { ReleaseControl(); }

std::unique_ptr<ComHost> ComHost::Load(const std::string& libraryPath, std::string& error) {
    auto library = plugin::LoadHostLibrary(libraryPath, error);
    if (!library) return nullptr;
    std::unique_ptr<ComHost> host(new ComHost(std::move(library)));
    if (!host->m_library->Bind("DllGetClassObject", host->m_getClassObject, &error) ||
        !host->m_library->Bind("DllCanUnloadNow", host->m_canUnloadNow, &error) ||
        !host->m_library->Bind("DllRegisterServer", host->m_register, &error) ||
        !host->m_library->Bind("DllUnregisterServer", host->m_unregister, &error)) {
        return nullptr;
    }
    return host;
}

void ComHost::ReleaseControl() {
    if (m_control) {
        void* withSite = nullptr;
        if (m_control->QueryInterface(IID_IObjectWithSite, &withSite) == S_OK) {
            static_cast<IObjectWithSite*>(withSite)->SetSite(nullptr);
            static_cast<IObjectWithSite*>(withSite)->Release();
        }
        m_control->Release();
        m_control = nullptr;
    }
    if (m_site) {
        m_site->Release();
        m_site = nullptr;
    }
}

HRESULT ComHost::CreateControl(const std::string& origin) {
    ReleaseControl();
    void* factory = nullptr;
    HRESULT hr = m_getClassObject(&CLSID_qvgxvCtrl, &IID_IClassFactory, &factory);
    if (hr != S_OK) return hr;
    void* control = nullptr;
    hr = static_cast<IClassFactory*>(factory)->CreateInstance(nullptr, IID_IqvgxvCtrl, &control);
    static_cast<IClassFactory*>(factory)->Release();
    if (hr != S_OK) return hr;
    m_control = static_cast<IqvgxvCtrl*>(control);
    m_site = new PageSite(origin);
    m_site->AddRef();
    void* withSite = nullptr;
    hr = m_control->QueryInterface(IID_IObjectWithSite, &withSite);
    if (hr != S_OK) return hr;
    hr = static_cast<IObjectWithSite*>(withSite)->SetSite(m_site);
    static_cast<IObjectWithSite*>(withSite)->Release();
    return hr;
}

std::string ComHost::Call(const std::string& method, const std::vector<plugin::HostValue>& args) {
    if (!m_control) return "no control";
    std::u16string name;
    Utf8ToUtf16(method, name);
    DISPID id = 0;
    HRESULT hr = m_control->GetIDsOfNames(name.data(), static_cast<std::uint32_t>(name.size()), &id);
    if (hr != S_OK) return HresultName(hr);
    std::vector<Variant> variants(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        Variant& v = variants[i];
        VariantInit(&v);
        switch (args[i].kind) {
        case plugin::HostValue::kVoid: break;
        case plugin::HostValue::kNull: v.vt = VT_NULL; break;
        case plugin::HostValue::kBool:
            v.vt = VT_BOOL;
            v.boolVal = args[i].boolean ? -1 : 0;
            break;
        case plugin::HostValue::kInt:
            v.vt = VT_I4;
            v.lVal = args[i].integer;
            break;
        case plugin::HostValue::kString:
            v.vt = VT_BSTR;
            v.bstrVal = NewBstr(args[i].text);
            break;
        }
    }
    Variant result;
    VariantInit(&result);
    hr = m_control->Invoke(id, variants.data(), static_cast<std::uint32_t>(variants.size()), &result);
    for (auto& v : variants) VariantClear(&v);
    std::string text = HresultName(hr);
    if (result.vt == VT_BSTR) {
        text += " " + plugin::QuoteForHost(FromBstr(result.bstrVal));
    } else if (result.vt == VT_UI4) {
        text += " " + std::to_string(result.ulVal);
    }
    VariantClear(&result);
    return text;
}

std::uint32_t ComHost::LastError() {
    std::uint32_t code = 0xFFFFFFFFu;
    if (m_control) m_control->GetError(&code);
    return code;
}

}  // namespace qv::com
