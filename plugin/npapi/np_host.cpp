#include "plugin/npapi/np_host.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace qv::np {
namespace {

// ---- the browser's services ----

void* MemAlloc(std::uint32_t size) { return std::malloc(size ? size : 1); }
void MemFree(void* p) { std::free(p); }

// Identifiers are interned names: one address per name for the life of the process.
NPIdentifier GetStringIdentifier(const char* name) {
    static std::map<std::string, std::unique_ptr<std::string>> names;
    if (!name) return nullptr;
    auto& slot = names[name];
    if (!slot) slot = std::make_unique<std::string>(name);
    return slot.get();
}

NPObject* CreateObject(NPP npp, NPClass* cls) {
    if (!cls) return nullptr;
    NPObject* object = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject*>(std::malloc(sizeof(NPObject)));
    if (!object) return nullptr;
    object->_class = cls;
    object->referenceCount = 1;
    return object;
}

NPObject* RetainObject(NPObject* object) {
    if (object) ++object->referenceCount;
    return object;
}

void ReleaseObject(NPObject* object) {
    if (!object || --object->referenceCount != 0) return;
    if (object->_class && object->_class->deallocate) {
        object->_class->deallocate(object);
    } else {
        std::free(object);
    }
}

void ReleaseVariantValue(NPVariant* v) {
    if (!v) return;
    if (v->type == NPVariantType_String) {
        MemFree(const_cast<char*>(v->value.stringValue.UTF8Characters));
    } else if (v->type == NPVariantType_Object) {
        ReleaseObject(v->value.objectValue);
    }
    v->type = NPVariantType_Void;
}

// The document origin of an instance: the host keeps it behind the browser's own pointer.
NPError BrowserGetValue(NPP npp, NPNVariable variable, void* value) {
    if (!npp || !value || variable != NPNVdocumentOrigin || !npp->ndata) return NPERR_GENERIC_ERROR;
    const auto* origin = static_cast<const std::string*>(npp->ndata);
    auto* copy = static_cast<char*>(MemAlloc(static_cast<std::uint32_t>(origin->size() + 1)));
    if (!copy) return NPERR_OUT_OF_MEMORY_ERROR;
    std::memcpy(copy, origin->c_str(), origin->size() + 1);
    *static_cast<char**>(value) = copy;
    return NPERR_NO_ERROR;
}

}  // namespace

NpHost::NpHost(std::unique_ptr<LoadedLibrary> library) : m_library(std::move(library)) {
    m_browser.size = sizeof m_browser;
    m_browser.version = 27;
    m_browser.memalloc = MemAlloc;
    m_browser.memfree = MemFree;
    m_browser.getvalue = BrowserGetValue;
    m_browser.getstringidentifier = GetStringIdentifier;
    m_browser.createobject = CreateObject;
    m_browser.retainobject = RetainObject;
    m_browser.releaseobject = ReleaseObject;
    m_browser.releasevariantvalue = ReleaseVariantValue;
    m_plugin.size = sizeof m_plugin;
}

NpHost::~NpHost() {
    DestroyInstance();
    if (m_started && m_shutdown) m_shutdown();
}

std::unique_ptr<NpHost> NpHost::Load(const std::string& libraryPath, std::string& error) {
    auto library = plugin::LoadHostLibrary(libraryPath, error);
    if (!library) return nullptr;
    std::unique_ptr<NpHost> host(new NpHost(std::move(library)));
    if (!host->m_library->Bind("NP_GetEntryPoints", host->m_getEntryPoints, &error) ||
        !host->m_library->Bind("NP_Initialize", host->m_initialize, &error) ||
        !host->m_library->Bind("NP_Shutdown", host->m_shutdown, &error) ||
        !host->m_library->Bind("NP_GetMIMEDescription", host->m_getMimeDescription, &error) ||
        !host->m_library->Bind("NP_GetValue", host->m_getValue, &error)) {
        return nullptr;
    }
    return host;
}

NPError NpHost::Start() {
    NPError e = m_getEntryPoints(&m_plugin);
    if (e != NPERR_NO_ERROR) return e;
    e = m_initialize(&m_browser);
    m_started = e == NPERR_NO_ERROR;
    return e;
}

NPError NpHost::CreateInstance(const std::string& origin) {
    DestroyInstance();
    if (!m_plugin.newp || !m_plugin.getvalue) return NPERR_INVALID_FUNCTABLE_ERROR;
    m_origin = origin;
    m_instance = NPP_t{nullptr, &m_origin};
    char mime[] = "application/quelvar-wendrel3";
    NPError e = m_plugin.newp(mime, &m_instance, 1, 0, nullptr, nullptr, nullptr);
    if (e != NPERR_NO_ERROR) return e;
    m_hasInstance = true;
    e = m_plugin.getvalue(&m_instance, NPPVpluginScriptableNPObject, &m_object);
    if (e != NPERR_NO_ERROR) return e;
    return m_object ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

void NpHost::DestroyInstance() {
    if (m_object) {
        ReleaseObject(m_object);
        m_object = nullptr;
    }
    if (m_hasInstance && m_plugin.destroy) m_plugin.destroy(&m_instance, nullptr);
    m_hasInstance = false;
}

std::string NpHost::Call(const std::string& method, const std::vector<plugin::HostValue>& args) {
    if (!m_object || !m_object->_class) return "no object";
    NPIdentifier id = GetStringIdentifier(method.c_str());
    if (!m_object->_class->hasMethod(m_object, id)) return "no such method";
    std::vector<NPVariant> variants(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        NPVariant& v = variants[i];
        std::memset(&v, 0, sizeof v);
        switch (args[i].kind) {
        case plugin::HostValue::kVoid: v.type = NPVariantType_Void; break;
        case plugin::HostValue::kNull: v.type = NPVariantType_Null; break;
        case plugin::HostValue::kBool:
            v.type = NPVariantType_Bool;
            v.value.boolValue = args[i].boolean;
            break;
        case plugin::HostValue::kInt:
            v.type = NPVariantType_Int32;
            v.value.intValue = args[i].integer;
            break;
        case plugin::HostValue::kString:
            // Not zero-terminated, as a browser passes it.
            v.type = NPVariantType_String;
            v.value.stringValue.UTF8Characters = args[i].text.data();
            v.value.stringValue.UTF8Length = static_cast<std::uint32_t>(args[i].text.size());
            break;
        }
    }
    NPVariant result;
    std::memset(&result, 0, sizeof result);
    result.type = NPVariantType_Void;
    const bool ok = m_object->_class->invoke(m_object, id, variants.data(), static_cast<std::uint32_t>(variants.size()),
                                             &result);
    if (!ok) return "call failed";
    std::string text;
    switch (result.type) {
    case NPVariantType_String:
        text = plugin::QuoteForHost(
            std::string(result.value.stringValue.UTF8Characters, result.value.stringValue.UTF8Length));
        break;
    case NPVariantType_Int32: text = std::to_string(result.value.intValue); break;
    case NPVariantType_Void: text = "void"; break;
    default: text = "other"; break;
    }
    ReleaseVariantValue(&result);
    return text;
}

std::int32_t NpHost::LastError() {
    if (!m_object) return -1;
    NPVariant result;
    std::memset(&result, 0, sizeof result);
    if (!m_object->_class->invoke(m_object, GetStringIdentifier("GetError"), nullptr, 0, &result) ||
        result.type != NPVariantType_Int32) {
        ReleaseVariantValue(&result);
        return -1;
    }
    return result.value.intValue;
}

}  // namespace qv::np
