/*
 * Converts between UTF-16 and UTF-8 one code point at a time, keeping no state between calls. Each
 * direction clears the output first and, when it stops early, leaves there what it had converted
 * so far. The lenient flag changes only how surrogates are treated; malformed UTF-8 bytes end the
 * conversion either way.
 */
#include "textconversion.h"

namespace {

// Picks the shortest form by range, then stores six bits per continuation byte, high bits first:
// 0x20AC becomes E2 82 AC. A surrogate value is not refused here and takes three bytes.
void AppendUtf8(std::string& output, unsigned long codePoint) {
    if (codePoint < 0x80) {
        output.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        output.push_back(static_cast<char>(0xC0 | (codePoint >> 6)));
        output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint <= 0xFFFF) {
        output.push_back(static_cast<char>(0xE0 | (codePoint >> 12)));
        output.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        output.push_back(static_cast<char>(0xF0 | (codePoint >> 18)));
        output.push_back(static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F)));
        output.push_back(static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)));
        output.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool IsHighSurrogate(unsigned long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(unsigned long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Goes by the lead byte alone: a stray continuation byte gives 1 and leads from F8 up give 5 or 6,
// all left for IsWellFormed to refuse.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    return 6;
}

bool IsWellFormed(const unsigned char* sequence, size_t length) {
    if (length < 1 || length > 4) return false;
    for (size_t i = 2; i < length; ++i) {
        if (sequence[i] < 0x80 || sequence[i] > 0xBF) return false;
    }
    const unsigned char lead = sequence[0];
    if (length >= 2) {
        const unsigned char second = sequence[1];
        if (second > 0xBF) return false;
        // E0 followed by less than A0, or F0 by less than 90, would be an overlong form; F4
        // followed by more than 8F would exceed U+10FFFF.
        switch (lead) {
        case 0xE0: if (second < 0xA0) return false; break;
        case 0xF0: if (second < 0x90) return false; break;
        case 0xF4: if (second > 0x8F) return false; break;
        default: if (second < 0x80) return false; break;
        }
    }
    // 80 to BF cannot lead, C0 and C1 could only start overlong forms, and leads above F4 lie past
    // U+10FFFF.
    return !(lead >= 0x80 && lead <= 0xC1) && lead <= 0xF4;
}

}  // namespace

bool Utf16ToUtf8(const std::wstring& input, std::string& output, bool lenient) {
    output.clear();
    output.reserve(input.size() * 4);
    bool complete = true;
    for (size_t i = 0; i < input.size(); ++i) {
        const unsigned long unit = static_cast<unsigned short>(input[i]);
        if (IsHighSurrogate(unit) && i + 1 < input.size()) {
            const unsigned long next = static_cast<unsigned short>(input[i + 1]);
            if (IsLowSurrogate(next)) {
                // D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600; the extra increment skips
                // the low half.
                AppendUtf8(output, ((unit - 0xD800) << 10) + (next - 0xDC00) + 0x10000);
                ++i;
                continue;
            }
            if (!lenient) { complete = false; break; }
        } else if (IsLowSurrogate(unit) && !lenient) {
            complete = false;
            break;
        }
        AppendUtf8(output, unit);
    }
    output.shrink_to_fit();
    return complete;
}

bool Utf8ToUtf16(const std::string& input, std::wstring& output, bool lenient) {
    output.clear();
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    size_t position = 0;
    while (position < input.size()) {
        const size_t length = SequenceLength(bytes[position]);
        // Must precede IsWellFormed, which reads up to length bytes.
        if (length > input.size() - position) return false;
        const unsigned char* sequence = bytes + position;
        if (!IsWellFormed(sequence, length)) return false;

        // Indexed by length, which IsWellFormed has limited to 1 to 4.
        static const unsigned char kLeadPayloadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
        unsigned long codePoint = sequence[0] & kLeadPayloadMask[length];
        for (size_t i = 1; i < length; ++i) codePoint = (codePoint << 6) | (sequence[i] & 0x3F);

        if (codePoint <= 0xFFFF) {
            if (codePoint >= 0xD800 && codePoint <= 0xDFFF && !lenient) return false;
            output.push_back(static_cast<wchar_t>(codePoint));
        } else {
            // For 0x1F600 the offset is 0xF600: its upper bits 0x3D give D83D, its low ten bits
            // 0x200 give DE00.
            output.push_back(static_cast<wchar_t>(0xD800 + ((codePoint - 0x10000) >> 10)));
            output.push_back(static_cast<wchar_t>(0xDC00 + ((codePoint - 0x10000) & 0x3FF)));
        }
        position += length;
    }
    return true;
}
