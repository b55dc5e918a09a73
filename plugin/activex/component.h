// A small component layer of our own in the shape of in-process COM, for the ActiveX-style
// front-end and the hosts that load it: GUIDs, result codes, length-prefixed UTF-16 strings
// (BSTR), the unknown / class-factory / dispatch / object-safety / site interfaces and the
// variant record that dispatch calls carry.
//
// Everything here crosses the library boundary, so the records have fixed layouts (checked
// below) and interfaces are abstract classes whose virtual functions are the slots, in order.
// Strings are allocated with malloc and freed with free by whoever owns them (the caller owns
// what a method returns), so host and library share one allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace qv::com {

using HRESULT = std::int32_t;
using DISPID = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);

struct Guid {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
static_assert(sizeof(Guid) == 16);

inline bool operator==(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// "{5A1E7C30-2B64-4F0D-9E21-7C3B8D4F6A12}" (upper-case hex, as registration writes it).
inline std::string GuidToString(const Guid& g) {
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

// The reference count behind AddRef and Release of an object made with new: the last Release
// deletes the object (nothing of it may be touched after).
class RefCount {
public:
    std::uint32_t Add() { return ++m_refs; }
    template <class Owner>
    std::uint32_t Release(Owner* owner) {
        const std::uint32_t left = --m_refs;
        if (left == 0) delete owner;
        return left;
    }

private:
    std::uint32_t m_refs = 0;
};

// ---- BSTR: UTF-16 text, its byte length in the 32-bit word before it, zero-terminated ----

using BSTR = char16_t*;

inline BSTR SysAllocStringLen(const char16_t* text, std::uint32_t length) {
    if (length > (0x7FFFFFF0u / 2)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (length + 1u) * 2u));
    if (!block) return nullptr;
    const std::uint32_t bytes = length * 2u;
    std::memcpy(block, &bytes, sizeof bytes);
    auto* chars = reinterpret_cast<char16_t*>(block + sizeof(std::uint32_t));
    if (text && length) std::memcpy(chars, text, length * 2u);
    chars[length] = 0;
    return chars;
}
inline void SysFreeString(BSTR text) {
    if (text) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
}
// Length in UTF-16 units from the prefix (embedded zeros count); 0 for a null BSTR.
inline std::uint32_t SysStringLen(const char16_t* text) {
    if (!text) return 0;
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - sizeof(std::uint32_t), sizeof bytes);
    return bytes / 2u;
}

// ---- variants (the arguments and result of a dispatch call) ----

enum VarType : std::uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI4 = 19,
};

struct Variant {
    std::uint16_t vt;
    std::uint16_t reserved[3];
    union {
        std::int32_t lVal;
        std::uint32_t ulVal;
        std::int16_t boolVal;  // -1 true, 0 false
        BSTR bstrVal;
        void* pointer;
    };
};
static_assert(sizeof(Variant) == 16 && offsetof(Variant, lVal) == 8);

inline void VariantInit(Variant* v) { std::memset(v, 0, sizeof *v); }
// Frees an owned string and empties the variant.
inline void VariantClear(Variant* v) {
    if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
    VariantInit(v);
}

// ---- interfaces ----

struct IUnknown {
    virtual HRESULT QueryInterface(const Guid& iid, void** object) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, const Guid& iid, void** object) = 0;
    virtual HRESULT LockServer(std::int32_t lock) = 0;

protected:
    ~IClassFactory() = default;
};

// Late-bound calls: names are looked up in the object's method table (without regard to
// case), arguments come in call order.
struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
    virtual HRESULT GetTypeInfo(std::uint32_t index, void** info) = 0;
    virtual HRESULT GetIDsOfNames(const char16_t* name, std::uint32_t length, DISPID* id) = 0;
    virtual HRESULT Invoke(DISPID id, const Variant* args, std::uint32_t count, Variant* result) = 0;

protected:
    ~IDispatch() = default;
};

inline constexpr std::uint32_t INTERFACESAFE_FOR_UNTRUSTED_CALLER = 0x1;
inline constexpr std::uint32_t INTERFACESAFE_FOR_UNTRUSTED_DATA = 0x2;

struct IObjectSafety : IUnknown {
    virtual HRESULT GetInterfaceSafetyOptions(const Guid& iid, std::uint32_t* supported, std::uint32_t* enabled) = 0;
    virtual HRESULT SetInterfaceSafetyOptions(const Guid& iid, std::uint32_t mask, std::uint32_t enabled) = 0;

protected:
    ~IObjectSafety() = default;
};

// The container hands the control its site; the site tells the page's origin.
struct IObjectWithSite : IUnknown {
    virtual HRESULT SetSite(IUnknown* site) = 0;
    virtual HRESULT GetSite(const Guid& iid, void** site) = 0;

protected:
    ~IObjectWithSite() = default;
};

struct IPageOrigin : IUnknown {
    // The origin ("https://host[:port]") of the page that holds the control; a new BSTR.
    virtual HRESULT GetPageOrigin(BSTR* origin) = 0;

protected:
    ~IPageOrigin() = default;
};

inline constexpr Guid IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr Guid IID_IObjectSafety = {0xCB5BDC81, 0x93C1, 0x11CF, {0x8F, 0x20, 0x00, 0x80, 0x5F, 0x2C, 0xD0, 0x64}};
inline constexpr Guid IID_IObjectWithSite = {0xFC4801A3, 0x2BA9, 0x11CF, {0xA2, 0x29, 0x00, 0xAA, 0x00, 0x3D, 0x73, 0x52}};
// Our own: the page-origin query of the site.
inline constexpr Guid IID_IPageOrigin = {0x6E0B5D2A, 0x41C7, 0x4F3E, {0x9A, 0x18, 0x5C, 0x2D, 0x7B, 0x90, 0xE4, 0x31}};

// ---- the exports of an in-process server ----

using DllGetClassObjectFn = HRESULT (*)(const Guid* clsid, const Guid* iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();

}  // namespace qv::com
