#pragma once
// UTF-8 <-> UTF-16 conversions, strict or lenient towards ill-formed input.

#include <string>

// Converts UTF-16 to UTF-8; false when an unpaired surrogate stopped the strict form.
bool Utf16ToUtf8(const std::wstring& input, std::string& output, bool lenient);

// Converts UTF-8 to UTF-16; false when an ill-formed or cut-off sequence stopped it.
bool Utf8ToUtf16(const std::string& input, std::wstring& output, bool lenient);

