// Reads what another program wrote, as a program of this build's bitness sees it:
//   registry_probe bits                      exits with 32 or 64, this program's bitness
//   registry_probe key PATH [NAME TEXT]      HKCU\PATH exists (0) or not (1); with NAME and
//                                            TEXT, 2 when that REG_SZ value is missing or differs
//   registry_probe file PATH                 the file exists (0) or not (1)
// No registry view flag is given: a 64-bit build reads the 64-bit view, as the shell does.

#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "bits") == 0) return static_cast<int>(sizeof(void*) * 8);
    if (argc == 3 && std::strcmp(argv[1], "file") == 0) {
        return GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES ? 1 : 0;
    }
    if ((argc == 3 || argc == 5) && std::strcmp(argv[1], "key") == 0) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, argv[2], 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
            return 1;
        }
        int result = 0;
        if (argc == 5) {
            char value[4096] = {};
            DWORD size = sizeof(value) - 1;
            DWORD type = 0;
            result = RegQueryValueExA(key, argv[3], nullptr, &type, reinterpret_cast<BYTE*>(value),
                                      &size) == ERROR_SUCCESS &&
                             type == REG_SZ && std::string(value) == argv[4]
                         ? 0
                         : 2;
        }
        RegCloseKey(key);
        return result;
    }
    return 100;
}
