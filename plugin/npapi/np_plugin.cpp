// npqvgxv3.so: the NPAPI front-end of the web-bridge core. A page embeds it by its MIME type and
// calls the six scripting methods on its scriptable object; each call forwards to this
// library's own copy of the core and converts the result.
//
// All calls arrive on the browser's plug-in thread; nothing is locked. The page's origin is
// asked of the browser (document origin) on every call, so a scripting object handed to
// another page still answers for the page that embeds the plug-in.
#include <cstring>
#include <new>
#include <string>

#include "common/util/names.h"
#include "platform/text_codec.h"
#include "plugin/core/web_bridge.h"
#include "plugin/npapi/npapi_types.h"

#define QV_EXPORT extern "C" __attribute__((visibility("default")))

namespace qv::np {
namespace {

using plugin::WebBridge;

constexpr const char* kMimeDescription = "application/quelvar-wendrel3:gxv:Quelvar Wendrel";
constexpr const char* kProductName = "Quelvar Wendrel";
constexpr const char* kPluginName = "npqvgxv";
constexpr const char* kPluginDescription = "Quelvar wendrel plugin";
constexpr const char* kDefaultReturn = "default method return val";
// Converted UTF-8 results hold at most this many bytes with their zero.
constexpr std::size_t kResultBytes = 1040;
// The buffers the page's texts are converted into, in UTF-16 units with their zero.
constexpr std::size_t kGameIdUnits = 260;

// ---- module state: the browser's functions and the six method identifiers ----

NPNetscapeFuncs g_browser{};

enum Method { kGetUniqueKey, kIsLauncherInstalled, kStartLauncher, kIsGameInstalled, kGetMacAddr, kGetError, kMethodCount };
constexpr const char* kMethodNames[kMethodCount] = {"GetUniqueKey", "IsLauncherInstalled", "StartLauncher",
                                                    "IsGameInstalled", "GetMacAddr", "GetError"};
NPIdentifier g_methodIds[kMethodCount] = {};

// A string from the page, converted by its length: valid UTF-8, no embedded zero, and fewer
// UTF-16 units than the buffer it would be converted into.
bool FromNpString(const NPString& s, std::size_t bufferUnits, std::string& out) {
    out.clear();
    if (s.UTF8Length > 0 && !s.UTF8Characters) return false;
    const std::string_view text(s.UTF8Characters ? s.UTF8Characters : "", s.UTF8Length);
    std::size_t units = 0;
    if (text.find('\0') != std::string_view::npos || !Utf16Length(text, units) || units >= bufferUnits) return false;
    out.assign(text);
    return true;
}

// Cuts UTF-8 text to fit maxBytes with its zero, only between characters.
std::string CutToBytes(const std::string& text, std::size_t maxBytes) { return CutUtf8ToBytes(text, maxBytes - 1); }

bool SetStringResult(const std::string& text, NPVariant* result) {
    if (!result || !g_browser.memalloc) return false;
    auto* copy = static_cast<char*>(g_browser.memalloc(static_cast<std::uint32_t>(text.size() + 1)));
    if (!copy) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = copy;
    result->value.stringValue.UTF8Length = static_cast<std::uint32_t>(text.size());
    return true;
}

// The origin of the page the instance is embedded in, as the browser tells it.
std::string PageOrigin(NPP npp) {
    char* origin = nullptr;
    if (!npp || !g_browser.getvalue || g_browser.getvalue(npp, NPNVdocumentOrigin, &origin) != NPERR_NO_ERROR ||
        !origin) {
        return {};
    }
    std::string text(origin, strnlen(origin, 4096));
    if (g_browser.memfree) g_browser.memfree(origin);
    return text;
}

// ---- scripting objects ----

class ScriptablePluginObjectBase : public NPObject {
public:
    explicit ScriptablePluginObjectBase(NPP npp) : NPObject{nullptr, 0}, m_npp(npp) {}
    virtual ~ScriptablePluginObjectBase() = default;

    virtual void Invalidate() {}
    virtual bool HasMethod(NPIdentifier) { return false; }
    virtual bool Invoke(NPIdentifier, const NPVariant*, std::uint32_t, NPVariant*) { return false; }
    virtual bool InvokeDefault(const NPVariant*, std::uint32_t, NPVariant*) { return false; }
    virtual bool HasProperty(NPIdentifier) { return false; }
    virtual bool GetProperty(NPIdentifier, NPVariant*) { return false; }
    virtual bool SetProperty(NPIdentifier, const NPVariant*) { return false; }
    virtual bool RemoveProperty(NPIdentifier) { return false; }
    virtual bool Enumerate(NPIdentifier**, std::uint32_t*) { return false; }
    virtual bool Construct(const NPVariant*, std::uint32_t, NPVariant*) { return false; }

    static ScriptablePluginObjectBase* Of(NPObject* object) { return static_cast<ScriptablePluginObjectBase*>(object); }

protected:
    NPP m_npp;
};

class ScriptablePluginObject final : public ScriptablePluginObjectBase {
public:
    using ScriptablePluginObjectBase::ScriptablePluginObjectBase;

    bool HasMethod(NPIdentifier name) override {
        for (NPIdentifier id : g_methodIds) {
            if (id && id == name) return true;
        }
        return false;
    }

    bool InvokeDefault(const NPVariant*, std::uint32_t, NPVariant* result) override {
        return SetStringResult(kDefaultReturn, result);
    }

    bool Invoke(NPIdentifier name, const NPVariant* args, std::uint32_t count, NPVariant* result) override;

private:
    // The one string argument of StartLauncher and IsGameInstalled: codes 15 and 16 otherwise.
    static const NPString* OneStringArgument(const NPVariant* args, std::uint32_t count) {
        if (count != 1 || !args) {
            plugin::SetLastBridgeError(plugin::kArgumentCount);
            return nullptr;
        }
        if (args[0].type != NPVariantType_String) {
            plugin::SetLastBridgeError(plugin::kArgumentNotString);
            return nullptr;
        }
        return &args[0].value.stringValue;
    }
};

bool ScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant* args, std::uint32_t count,
                                    NPVariant* result) {
    if (!name) return true;
    if (name == g_methodIds[kGetUniqueKey]) {
        char buffer[plugin::kUniqueKeyBufferBytes] = {};
        if (!WebBridge::GetUniqueKeyText(PageOrigin(m_npp), buffer, sizeof buffer)) buffer[0] = '\0';
        return SetStringResult(buffer, result);
    }
    if (name == g_methodIds[kGetMacAddr]) {
        char buffer[plugin::kMacBufferBytes] = {};
        if (!WebBridge::GetMacAddrText(PageOrigin(m_npp), buffer, sizeof buffer)) buffer[0] = '\0';
        return SetStringResult(buffer, result);
    }
    if (name == g_methodIds[kIsLauncherInstalled]) {
        std::string version;
        if (!WebBridge::CheckLauncherInstalled(PageOrigin(m_npp), &version, plugin::kTextBufferUnits)) version.clear();
        return SetStringResult(CutToBytes(version, kResultBytes), result);
    }
    if (name == g_methodIds[kIsGameInstalled]) {
        const NPString* arg = OneStringArgument(args, count);
        if (!arg) return SetStringResult("", result);
        std::string id, folder;
        plugin::SetLastBridgeError(plugin::kBridgeOk);
        // An id that does not convert into its buffer finds nothing.
        if (!FromNpString(*arg, kGameIdUnits, id) ||
            !WebBridge::ReadGameInstallPath(PageOrigin(m_npp), id.c_str(), &folder, plugin::kTextBufferUnits)) {
            folder.clear();
        }
        return SetStringResult(CutToBytes(folder, kResultBytes), result);
    }
    if (name == g_methodIds[kStartLauncher]) {
        const NPString* arg = OneStringArgument(args, count);
        if (arg) {
            std::string text;
            if (!FromNpString(*arg, plugin::kParameterBufferUnits, text) || text.empty()) {
                plugin::SetLastBridgeError(plugin::kBadParameter);
            } else {
                WebBridge::RunLauncher(PageOrigin(m_npp), text.c_str());
            }
        }
        return SetStringResult("", result);
    }
    if (name == g_methodIds[kGetError]) {
        if (result) {
            result->type = NPVariantType_Int32;
            result->value.intValue = static_cast<std::int32_t>(plugin::GetLastBridgeError());
        }
        return true;
    }
    return true;
}

// The class record handed to the browser's object creation.
NPObject* AllocateObject(NPP npp, NPClass*) { return new (std::nothrow) ScriptablePluginObject(npp); }
void DeallocateObject(NPObject* o) { delete ScriptablePluginObjectBase::Of(o); }
void InvalidateObject(NPObject* o) { ScriptablePluginObjectBase::Of(o)->Invalidate(); }
bool HasMethodOf(NPObject* o, NPIdentifier n) { return ScriptablePluginObjectBase::Of(o)->HasMethod(n); }
bool InvokeOf(NPObject* o, NPIdentifier n, const NPVariant* a, std::uint32_t c, NPVariant* r) {
    return ScriptablePluginObjectBase::Of(o)->Invoke(n, a, c, r);
}
bool InvokeDefaultOf(NPObject* o, const NPVariant* a, std::uint32_t c, NPVariant* r) {
    return ScriptablePluginObjectBase::Of(o)->InvokeDefault(a, c, r);
}
bool HasPropertyOf(NPObject* o, NPIdentifier n) { return ScriptablePluginObjectBase::Of(o)->HasProperty(n); }
bool GetPropertyOf(NPObject* o, NPIdentifier n, NPVariant* r) { return ScriptablePluginObjectBase::Of(o)->GetProperty(n, r); }
bool SetPropertyOf(NPObject* o, NPIdentifier n, const NPVariant* v) {
    return ScriptablePluginObjectBase::Of(o)->SetProperty(n, v);
}
bool RemovePropertyOf(NPObject* o, NPIdentifier n) { return ScriptablePluginObjectBase::Of(o)->RemoveProperty(n); }
bool EnumerateOf(NPObject* o, NPIdentifier** ids, std::uint32_t* count) {
    return ScriptablePluginObjectBase::Of(o)->Enumerate(ids, count);
}
bool ConstructOf(NPObject* o, const NPVariant* a, std::uint32_t c, NPVariant* r) {
    return ScriptablePluginObjectBase::Of(o)->Construct(a, c, r);
}

NPClass ScriptablePluginObjectClass = {
    NP_CLASS_STRUCT_VERSION, AllocateObject, DeallocateObject, InvalidateObject, HasMethodOf,
    InvokeOf, InvokeDefaultOf, HasPropertyOf, GetPropertyOf, SetPropertyOf,
    RemovePropertyOf, EnumerateOf, ConstructOf,
};

// ---- instances ----

class PluginInstance {
public:
    explicit PluginInstance(NPP npp) : m_npp(npp) {}
    ~PluginInstance() {
        if (m_object && g_browser.releaseobject) g_browser.releaseobject(m_object);
    }

    // Made at the first request; each request hands out one more reference.
    NPObject* GetScriptableObject() {
        if (!m_object && g_browser.createobject) m_object = g_browser.createobject(m_npp, &ScriptablePluginObjectClass);
        if (m_object && g_browser.retainobject) g_browser.retainobject(m_object);
        return m_object;
    }

private:
    NPP m_npp;
    NPObject* m_object = nullptr;
};

NPError NPP_New(NPMIMEType, NPP instance, std::uint16_t, std::int16_t, char**, char**, NPSavedData*) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    if (!g_browser.getstringidentifier) return NPERR_GENERIC_ERROR;
    auto* record = new (std::nothrow) PluginInstance(instance);
    if (!record) return NPERR_OUT_OF_MEMORY_ERROR;
    for (int i = 0; i < kMethodCount; ++i) g_methodIds[i] = g_browser.getstringidentifier(kMethodNames[i]);
    instance->pdata = record;
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData**) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    delete static_cast<PluginInstance*>(instance->pdata);
    instance->pdata = nullptr;
    return NPERR_NO_ERROR;
}

NPError NPP_CheckInstance(NPP instance) { return instance ? NPERR_NO_ERROR : NPERR_INVALID_INSTANCE_ERROR; }
NPError NPP_SetWindow(NPP instance, NPWindow*) { return NPP_CheckInstance(instance); }
NPError NPP_NewStream(NPP instance, NPMIMEType, NPStream*, NPBool, std::uint16_t*) { return NPP_CheckInstance(instance); }
NPError NPP_DestroyStream(NPP instance, NPStream*, NPError) { return NPP_CheckInstance(instance); }
NPError NPP_SetValue(NPP instance, NPNVariable, void*) { return NPP_CheckInstance(instance); }
std::int32_t NPP_WriteReady(NPP instance, NPStream*) { return instance ? 0x0FFFFFFF : NPERR_INVALID_INSTANCE_ERROR; }
std::int32_t NPP_Write(NPP instance, NPStream*, std::int32_t, std::int32_t len, void*) {
    return instance ? len : NPERR_INVALID_INSTANCE_ERROR;
}
void NPP_StreamAsFile(NPP, NPStream*, const char*) {}
void NPP_Print(NPP, void*) {}
std::int16_t NPP_HandleEvent(NPP, void*) { return 0; }
void NPP_URLNotify(NPP, const char*, NPError, void*) {}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void* value) {
    if (!instance) return NPERR_INVALID_INSTANCE_ERROR;
    auto* record = static_cast<PluginInstance*>(instance->pdata);
    if (!record || !value) return NPERR_GENERIC_ERROR;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = kPluginName;
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = kPluginDescription;
        return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
        *static_cast<NPObject**>(value) = record->GetScriptableObject();
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

}  // namespace
}  // namespace qv::np

using namespace qv::np;

QV_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* table) {
    if (!table || table->size < kMinPluginFuncsSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    table->version = kPluginApiVersion;
    table->newp = NPP_New;
    table->destroy = NPP_Destroy;
    table->setwindow = NPP_SetWindow;
    table->newstream = NPP_NewStream;
    table->destroystream = NPP_DestroyStream;
    table->asfile = NPP_StreamAsFile;
    table->writeready = NPP_WriteReady;
    table->write = NPP_Write;
    table->print = NPP_Print;
    table->event = NPP_HandleEvent;
    table->urlnotify = NPP_URLNotify;
    table->javaClass = nullptr;
    table->getvalue = NPP_GetValue;
    table->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

QV_EXPORT NPError NP_Initialize(NPNetscapeFuncs* browser) {
    if (!browser) return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((browser->version >> 8) > 0) return NPERR_INCOMPATIBLE_VERSION_ERROR;
    if (browser->size < kMinNetscapeFuncsSize) return NPERR_INVALID_FUNCTABLE_ERROR;
    std::memcpy(&g_browser, browser, sizeof g_browser);
    return NPERR_NO_ERROR;
}

QV_EXPORT NPError NP_Shutdown() { return NPERR_NO_ERROR; }

// What the version block tells a browser on the other platform: the MIME type with its file
// extension and product name, and the plug-in's name and description.
QV_EXPORT const char* NP_GetMIMEDescription() { return kMimeDescription; }

QV_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value) {
    if (!value) return NPERR_GENERIC_ERROR;
    switch (variable) {
    case NPPVpluginNameString:
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = kProductName;
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}
