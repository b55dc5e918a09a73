// The qvgxv control as its hosts see it: identifiers, the dual interface IqvgxvCtrl with the
// six scripting methods (slots after IDispatch's seven) and their dispatch ids.
#pragma once

#include "plugin/activex/component.h"

namespace qv::com {

inline constexpr Guid CLSID_qvgxvCtrl = {0x5A1E7C30, 0x2B64, 0x4F0D, {0x9E, 0x21, 0x7C, 0x3B, 0x8D, 0x4F, 0x6A, 0x12}};
inline constexpr Guid IID_IqvgxvCtrl = {0x3F6B9A27, 0xD1C4, 0x4E85, {0xA7, 0xF2, 0x9B, 0x0C, 0x6D, 0x8E, 0x1F, 0x35}};
inline constexpr Guid DIID_IqvgxvCtrlEvents = {0xB7E31D5C, 0x6A92, 0x4F07, {0x8C, 0x4E, 0x1D, 0x2A, 0x5F, 0x9B, 0x3E, 0x60}};
inline constexpr Guid LIBID_qvgxvLib = {0x8C2D4E61, 0x7F13, 0x4A5B, {0xB0, 0xC9, 0x2E, 0x6F, 0x1A, 0x3D, 0x5B, 0x74}};
inline constexpr Guid APPID_qvgxv = {0x1D9F8E4A, 0x3C27, 0x4B61, {0x95, 0xD0, 0x7A, 0x6E, 0x2C, 0x4B, 0x8F, 0x13}};

enum qvgxvDispId : DISPID {
    DISPID_GetUniqueKey = 1,
    DISPID_GetMacAddr = 2,
    DISPID_IsGameInstalled = 4,
    DISPID_StartLauncher = 5,
    DISPID_IsLauncherInstalled = 7,
    DISPID_GetError = 8,
};

// Failures return S_FALSE and leave the out parameter untouched; the reason is in GetError.
// Returned BSTRs belong to the caller.
struct IqvgxvCtrl : IDispatch {
    virtual HRESULT GetUniqueKey(BSTR* uniqueKey) = 0;
    virtual HRESULT GetMacAddr(BSTR* macAddr) = 0;
    virtual HRESULT IsGameInstalled(BSTR gameId, BSTR* path) = 0;
    virtual HRESULT StartLauncher(BSTR param) = 0;
    virtual HRESULT IsLauncherInstalled(BSTR* version) = 0;
    virtual HRESULT GetError(std::uint32_t* errorCode) = 0;

protected:
    ~IqvgxvCtrl() = default;
};

}  // namespace qv::com
