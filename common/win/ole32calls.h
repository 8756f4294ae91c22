#pragma once
// ole32's calls, through ole32.dll loaded on the first of them: the removal needs none, and an
// import of ole32 loaded it, combase and rpcrt4 into every run of the program.

#include <windows.h>
#include <objbase.h>

namespace tavrene {
namespace ole32 {

// CoInitialize(nullptr); the loader's error as an HRESULT when ole32 cannot be loaded.
HRESULT Initialize() noexcept;
// CoUninitialize, for a successful Initialize.
void Uninitialize() noexcept;
// CoCreateInstance.
HRESULT CreateInstance(REFCLSID classId, IUnknown* outer, DWORD context, REFIID interfaceId,
                       void** object) noexcept;
// CoCreateGuid.
HRESULT CreateGuid(GUID* guid) noexcept;

}  // namespace ole32
}  // namespace tavrene
