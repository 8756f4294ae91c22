#pragma once
// The machine-wide data folder of the common library and its shared access list.

#include <string>

// Name of the per-user level instead of the account name when not empty; set it before any
// concurrent call.
extern std::string UserNameOverride;

// Builds base\vendor[\user][\app][\sub] from the first available base folder; creates the
// levels when asked. Never fails: a folder that cannot be created is found out on use.
std::string GetDataDir(const std::string& vendorFolder, const std::string& appFolder,
                       const std::string& subFolder, bool create, bool perUser);

// Creates every missing level of a backslash path; true when it is a directory afterwards.
bool CreateDirectoryTree(const std::string& path);

// Creates one folder whose access list lets every account read, create and append inside
// it, inherited by sub-folders and files; an existing folder is left as it is. Always true.
bool CreateSharedDirectory(const std::string& path);

// True when the path exists and is a directory.
bool DirectoryExists(const std::string& path);

// The path read through the ANSI code page, as the file functions read narrow paths; empty when
// it is empty or holds a byte the code page does not define.
std::wstring WidePath(const std::string& path);

// Turns every forward slash into a backslash.
void NormalizeSlashes(std::string& path);
