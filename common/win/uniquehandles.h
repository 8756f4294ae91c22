#pragma once
// Owners for Win32 resources: each releases its resource when it goes out of scope.

#include <windows.h>
#include <objbase.h>

#include <memory>
#include <type_traits>

#include "ole32calls.h"

namespace tavrene {

struct HandleCloser {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
// A kernel handle (process, thread, file); never holds INVALID_HANDLE_VALUE.
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

struct FindCloser {
    void operator()(HANDLE handle) const noexcept { FindClose(handle); }
};
// A directory search handle from FindFirstFileW or FindFirstFileExW.
using UniqueFindHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, FindCloser>;

struct RegKeyCloser {
    void operator()(HKEY key) const noexcept { RegCloseKey(key); }
};
// An opened or created registry key; never holds a predefined root key.
using UniqueHkey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegKeyCloser>;

struct ModuleFreer {
    void operator()(HMODULE module) const noexcept { FreeLibrary(module); }
};
// A DLL loaded with LoadLibraryExW.
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

struct SidFreer {
    void operator()(PSID sid) const noexcept { FreeSid(sid); }
};
// A SID from AllocateAndInitializeSid.
using UniqueSid = std::unique_ptr<std::remove_pointer_t<PSID>, SidFreer>;

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};
// Memory from LocalAlloc or from an API that hands back LocalAlloc'ed memory.
template <class T>
using UniqueLocal = std::unique_ptr<T, LocalFreer>;

struct ComReleaser {
    void operator()(IUnknown* object) const noexcept { object->Release(); }
};
// One reference on a COM interface.
template <class Interface>
using ComPtr = std::unique_ptr<Interface, ComReleaser>;

// The calling thread's single-threaded COM apartment for the owner's lifetime.
class ComApartment {
public:
    ComApartment() noexcept : m_result(ole32::Initialize()) {}
    ~ComApartment() {
        if (SUCCEEDED(m_result)) ole32::Uninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

    // True when CoInitialize gave S_OK or S_FALSE.
    bool Initialized() const noexcept { return SUCCEEDED(m_result); }

private:
    HRESULT m_result;
};

}  // namespace tavrene
