#include "ole32calls.h"

namespace tavrene {
namespace ole32 {

namespace {

// ole32.dll, loaded once and kept; from the system folder, as every DLL the program loads by
// name once its entry has restricted the search (and ole32 is a known DLL).
HMODULE Module() noexcept {
    static const HMODULE module = LoadLibraryW(L"ole32.dll");
    return module;
}

// ole32's function of that name as the type of the declared one; nullptr when it cannot be had.
template <class Function>
Function Find(Function /*declared*/, const char* name) noexcept {
    const HMODULE module = Module();
    return module == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// What a call gives when ole32 or the function cannot be had.
HRESULT NotLoaded() noexcept {
    const DWORD error = GetLastError();
    return error == 0 ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

HRESULT Initialize() noexcept {
    static const auto initialize = Find(&::CoInitialize, "CoInitialize");
    return initialize == nullptr ? NotLoaded() : initialize(nullptr);
}

void Uninitialize() noexcept {
    static const auto uninitialize = Find(&::CoUninitialize, "CoUninitialize");
    if (uninitialize != nullptr) uninitialize();
}

HRESULT CreateInstance(REFCLSID classId, IUnknown* outer, DWORD context, REFIID interfaceId,
                       void** object) noexcept {
    static const auto createInstance = Find(&::CoCreateInstance, "CoCreateInstance");
    if (createInstance == nullptr) {
        *object = nullptr;
        return NotLoaded();
    }
    return createInstance(classId, outer, context, interfaceId, object);
}

HRESULT CreateGuid(GUID* guid) noexcept {
    static const auto createGuid = Find(&::CoCreateGuid, "CoCreateGuid");
    return createGuid == nullptr ? NotLoaded() : createGuid(guid);
}

}  // namespace ole32
}  // namespace tavrene
