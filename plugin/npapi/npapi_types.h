// The NPAPI records and entry points as the plug-in and its host use them, written for this
// project: the plug-in's and the browser's function tables, instances, identifiers, variants
// and scriptable objects. Their layouts are the browser ABI, fixed here for 64-bit Linux.
//
// The specified minimum table sizes (60 and 196 bytes) are those of the full tables on a
// 32-bit build; here they are the same tables' sizes with 8-byte pointers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::np {

using NPError = std::int16_t;
using NPBool = std::uint8_t;
using NPIdentifier = void*;

inline constexpr NPError NPERR_NO_ERROR = 0;
inline constexpr NPError NPERR_GENERIC_ERROR = 1;
inline constexpr NPError NPERR_INVALID_INSTANCE_ERROR = 2;
inline constexpr NPError NPERR_INVALID_FUNCTABLE_ERROR = 3;
inline constexpr NPError NPERR_OUT_OF_MEMORY_ERROR = 5;
inline constexpr NPError NPERR_INCOMPATIBLE_VERSION_ERROR = 8;

// The plug-in's interface version.
inline constexpr std::uint16_t kPluginApiVersion = 22;

struct NPP_t {
    void* pdata;  // the plug-in's
    void* ndata;  // the browser's
};
using NPP = NPP_t*;

// Plug-in variables (NPP_GetValue).
enum NPPVariable : int {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginScriptableNPObject = 15,
};
// Browser variables (the browser's getvalue).
enum NPNVariable : int {
    NPNVdocumentOrigin = 22,  // char*, allocated with the browser's memalloc
};

struct NPString {
    const char* UTF8Characters;  // not zero-terminated
    std::uint32_t UTF8Length;
};

enum NPVariantType : int {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6,
};

struct NPObject;

struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        std::int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};
static_assert(sizeof(NPVariant) == 24 && offsetof(NPVariant, value) == 8);

using NPAllocateFunctionPtr = NPObject* (*)(NPP, struct NPClass*);
using NPDeallocateFunctionPtr = void (*)(NPObject*);
using NPInvalidateFunctionPtr = void (*)(NPObject*);
using NPHasMethodFunctionPtr = bool (*)(NPObject*, NPIdentifier);
using NPInvokeFunctionPtr = bool (*)(NPObject*, NPIdentifier, const NPVariant*, std::uint32_t, NPVariant*);
using NPInvokeDefaultFunctionPtr = bool (*)(NPObject*, const NPVariant*, std::uint32_t, NPVariant*);
using NPHasPropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier);
using NPGetPropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier, NPVariant*);
using NPSetPropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier, const NPVariant*);
using NPRemovePropertyFunctionPtr = bool (*)(NPObject*, NPIdentifier);
using NPEnumerationFunctionPtr = bool (*)(NPObject*, NPIdentifier**, std::uint32_t*);
using NPConstructFunctionPtr = bool (*)(NPObject*, const NPVariant*, std::uint32_t, NPVariant*);

inline constexpr std::uint32_t NP_CLASS_STRUCT_VERSION = 3;

struct NPClass {
    std::uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

struct NPObject {
    NPClass* _class;
    std::uint32_t referenceCount;
};

// ---- the plug-in's function table (filled by NP_GetEntryPoints) ----

struct NPSavedData;
struct NPWindow;
struct NPStream;
using NPMIMEType = char*;

struct NPPluginFuncs {
    std::uint16_t size;
    std::uint16_t version;
    NPError (*newp)(NPMIMEType, NPP, std::uint16_t mode, std::int16_t argc, char** argn, char** argv, NPSavedData*);
    NPError (*destroy)(NPP, NPSavedData**);
    NPError (*setwindow)(NPP, NPWindow*);
    NPError (*newstream)(NPP, NPMIMEType, NPStream*, NPBool seekable, std::uint16_t* type);
    NPError (*destroystream)(NPP, NPStream*, NPError reason);
    void (*asfile)(NPP, NPStream*, const char* fname);
    std::int32_t (*writeready)(NPP, NPStream*);
    std::int32_t (*write)(NPP, NPStream*, std::int32_t offset, std::int32_t len, void* buffer);
    void (*print)(NPP, void* platformPrint);
    std::int16_t (*event)(NPP, void* event);
    void (*urlnotify)(NPP, const char* url, NPError reason, void* notifyData);
    void* javaClass;  // the legacy class pointer
    NPError (*getvalue)(NPP, NPPVariable, void* value);
    NPError (*setvalue)(NPP, NPNVariable, void* value);
};
inline constexpr std::size_t kMinPluginFuncsSize = sizeof(NPPluginFuncs);
static_assert(kMinPluginFuncsSize == 8 + 14 * sizeof(void*));

// ---- the browser's function table (handed to NP_Initialize) ----

using NPGenericFunction = void (*)();

struct NPNetscapeFuncs {
    std::uint16_t size;
    std::uint16_t version;  // major version in the high byte
    NPGenericFunction geturl;
    NPGenericFunction posturl;
    NPGenericFunction requestread;
    NPGenericFunction newstream;
    NPGenericFunction write;
    NPGenericFunction destroystream;
    NPGenericFunction status;
    NPGenericFunction uagent;
    void* (*memalloc)(std::uint32_t size);
    void (*memfree)(void* ptr);
    NPGenericFunction memflush;
    NPGenericFunction reloadplugins;
    NPGenericFunction getJavaEnv;
    NPGenericFunction getJavaPeer;
    NPGenericFunction geturlnotify;
    NPGenericFunction posturlnotify;
    NPError (*getvalue)(NPP, NPNVariable, void* value);
    NPGenericFunction setvalue;
    NPGenericFunction invalidaterect;
    NPGenericFunction invalidateregion;
    NPGenericFunction forceredraw;
    NPIdentifier (*getstringidentifier)(const char* name);
    NPGenericFunction getstringidentifiers;
    NPGenericFunction getintidentifier;
    NPGenericFunction identifierisstring;
    NPGenericFunction utf8fromidentifier;
    NPGenericFunction intfromidentifier;
    NPObject* (*createobject)(NPP, NPClass*);
    NPObject* (*retainobject)(NPObject*);
    void (*releaseobject)(NPObject*);
    NPGenericFunction invoke;
    NPGenericFunction invokeDefault;
    NPGenericFunction evaluate;
    NPGenericFunction getproperty;
    NPGenericFunction setproperty;
    NPGenericFunction removeproperty;
    NPGenericFunction hasproperty;
    NPGenericFunction hasmethod;
    void (*releasevariantvalue)(NPVariant*);
    NPGenericFunction setexception;
    NPGenericFunction pushpopupsenabledstate;
    NPGenericFunction poppopupsenabledstate;
    NPGenericFunction enumerate;
    NPGenericFunction pluginthreadasynccall;
    NPGenericFunction construct;
    NPGenericFunction getvalueforurl;
    NPGenericFunction setvalueforurl;
    NPGenericFunction getauthenticationinfo;
};
inline constexpr std::size_t kMinNetscapeFuncsSize = sizeof(NPNetscapeFuncs);
static_assert(kMinNetscapeFuncsSize == 8 + 48 * sizeof(void*));

// ---- exports of the plug-in library ----

using NP_GetEntryPointsFn = NPError (*)(NPPluginFuncs*);
using NP_InitializeFn = NPError (*)(NPNetscapeFuncs*);
using NP_ShutdownFn = NPError (*)();
using NP_GetMIMEDescriptionFn = const char* (*)();
using NP_GetValueFn = NPError (*)(void* future, NPPVariable variable, void* value);

}  // namespace qv::np
