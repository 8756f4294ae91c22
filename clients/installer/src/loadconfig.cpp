// The program's load configuration (PE data directory 10): DependentLoadFlags =
// LOAD_LIBRARY_SEARCH_SYSTEM32 has Windows 10 1607 and later resolve the file's imports from
// System32 only; older Windows and Wine ignore it. GNU ld leaves the directory entry empty:
// tools/pe_release.py load-config sets it after the link (CMakeLists.txt); lld sets it itself.

#include <windows.h>

#include <cstddef>

// IMAGE_LOAD_CONFIG_DIRECTORY32/64 up to SEHandlerCount, with the field that this toolchain's
// headers still call Reserved1 under its current name, DependentLoadFlags.
struct TavLoadConfigDirectory {
    DWORD Size;
    DWORD TimeDateStamp;
    WORD MajorVersion;
    WORD MinorVersion;
    DWORD GlobalFlagsClear;
    DWORD GlobalFlagsSet;
    DWORD CriticalSectionDefaultTimeout;
    ULONG_PTR DeCommitFreeBlockThreshold;
    ULONG_PTR DeCommitTotalFreeThreshold;
    ULONG_PTR LockPrefixTable;
    ULONG_PTR MaximumAllocationSize;
    ULONG_PTR VirtualMemoryThreshold;
#ifdef _WIN64
    ULONG_PTR ProcessAffinityMask;
    DWORD ProcessHeapFlags;
#else
    DWORD ProcessHeapFlags;
    ULONG_PTR ProcessAffinityMask;
#endif
    WORD CSDVersion;
    WORD DependentLoadFlags;
    ULONG_PTR EditList;
    ULONG_PTR SecurityCookie;
    ULONG_PTR SEHandlerTable;
    ULONG_PTR SEHandlerCount;
};

#ifdef _WIN64
static_assert(offsetof(TavLoadConfigDirectory, DependentLoadFlags) == 0x4E,
              "IMAGE_LOAD_CONFIG_DIRECTORY64 layout");
static_assert(offsetof(TavLoadConfigDirectory, SecurityCookie) == 0x58,
              "IMAGE_LOAD_CONFIG_DIRECTORY64 layout");
static_assert(sizeof(TavLoadConfigDirectory) == 0x70,
              "IMAGE_LOAD_CONFIG_DIRECTORY64 layout");
#else
static_assert(offsetof(TavLoadConfigDirectory, DependentLoadFlags) == 0x36,
              "IMAGE_LOAD_CONFIG_DIRECTORY32 layout");
static_assert(offsetof(TavLoadConfigDirectory, SecurityCookie) == 0x3C,
              "IMAGE_LOAD_CONFIG_DIRECTORY32 layout");
static_assert(sizeof(TavLoadConfigDirectory) == 0x48,
              "IMAGE_LOAD_CONFIG_DIRECTORY32 layout");
#endif

// Every field 0 (the system's defaults; no security cookie, no SafeSEH handler table, so the
// x86 handler checks stay as they are without a directory) but Size and DependentLoadFlags.
static constexpr TavLoadConfigDirectory MakeLoadConfigDirectory() {
    TavLoadConfigDirectory directory{};
    directory.Size = sizeof(TavLoadConfigDirectory);
    directory.DependentLoadFlags = static_cast<WORD>(LOAD_LIBRARY_SEARCH_SYSTEM32);
    return directory;
}

// The name the linkers look for; the link keeps it with --require-defined (CMakeLists.txt).
extern "C" const TavLoadConfigDirectory _load_config_used = MakeLoadConfigDirectory();
