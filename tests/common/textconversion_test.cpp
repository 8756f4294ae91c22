/*
 * Checks the UTF-8 and UTF-16 conversions against tables of inputs, each converted twice: first
 * with the last argument false (strict), then true (lenient). Both the returned result and the
 * output text are compared, so a conversion that stops must still hand over what it converted
 * before the bad sequence. In these tables the two modes differ only over surrogates without a
 * partner. A last test sends well-formed text to UTF-8 and back.
 */
#include <gtest/gtest.h>

#include "text/textconversion.h"

namespace {

struct Utf8Case {
    const char* description;
    std::string input;
    std::wstring strictOutput;
    bool strictResult;
    std::wstring lenientOutput;
    bool lenientResult;
};

TEST(Utf8ToUtf16, ConvertsOrStopsAsTheEncodingRulesSay) {
    // Lenient mode forgives just the encoded surrogate: ED A0 80 gives 0xD000 + 0x800 = 0xD800,
    // kept as one unit. Overlong, cut-off and too large sequences stop both modes. The emoji needs
    // a pair: 0x1F600 - 0x10000 = 0xF600, so 0xD800 + 0x3D and 0xDC00 + 0x200.
    const Utf8Case cases[] = {
        {"empty", "", L"", true, L"", true},
        {"ascii", "Vantorel Client", L"Vantorel Client", true, L"Vantorel Client", true},
        {"two-byte e acute", "\xC3\xA9", L"\u00E9", true, L"\u00E9", true},
        {"three-byte euro", "\xE2\x82\xAC", L"\u20AC", true, L"\u20AC", true},
        {"four-byte emoji", "\xF0\x9F\x98\x80", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, true,
         std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, true},
        {"largest code point", "\xF4\x8F\xBF\xBF", std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}, true,
         std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}, true},
        {"code-page byte then letter", "ab\xE9x", L"ab", false, L"ab", false},
        {"lone continuation byte", "a\x80", L"a", false, L"a", false},
        {"cut-off three-byte sequence", "ab\xE2\x82", L"ab", false, L"ab", false},
        {"encoded surrogate", "a\xED\xA0\x80z", L"a", false, std::wstring{L'a', wchar_t(0xD800), L'z'}, true},
        {"overlong two-byte", "a\xC0\xAF", L"a", false, L"a", false},
        {"overlong three-byte", "a\xE0\x80\xAF", L"a", false, L"a", false},
        {"above U+10FFFF", "a\xF4\x90\x80\x80", L"a", false, L"a", false},
        {"five-byte lead", "a\xF8\x88\x80\x80\x80", L"a", false, L"a", false},
        {"bad third byte", "a\xE2\x82\x41", L"a", false, L"a", false},
    };
    for (const Utf8Case& c : cases) {
        // Old text in the output shows that a conversion replaces it rather than appending, even
        // for empty input.
        std::wstring output = L"stale";
        EXPECT_EQ(Utf8ToUtf16(c.input, output, false), c.strictResult) << c.description;
        EXPECT_EQ(output, c.strictOutput) << c.description;
        // Set again, or the strict call's text could pass for the lenient result.
        output = L"stale";
        EXPECT_EQ(Utf8ToUtf16(c.input, output, true), c.lenientResult) << c.description;
        EXPECT_EQ(output, c.lenientOutput) << c.description;
    }
}

struct Utf16Case {
    const char* description;
    std::wstring input;
    std::string strictOutput;
    bool strictResult;
    std::string lenientOutput;
    bool lenientResult;
};

TEST(Utf16ToUtf8, ConvertsOrStopsAsTheEncodingRulesSay) {
    // A high surrogate as the last unit is encoded on its own even in strict mode; one before a
    // letter, or a lone low one, stops it. The literals are split before "b" because b is a hex
    // digit and would join the escape.
    const Utf16Case cases[] = {
        {"empty", L"", "", true, "", true},
        {"ascii", L"Vantorel Client", "Vantorel Client", true, "Vantorel Client", true},
        {"e acute", L"\u00E9", "\xC3\xA9", true, "\xC3\xA9", true},
        {"U+0800 boundary", std::wstring{wchar_t(0x7FF), wchar_t(0x800)}, "\xDF\xBF\xE0\xA0\x80", true,
         "\xDF\xBF\xE0\xA0\x80", true},
        {"surrogate pair", std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, "\xF0\x9F\x98\x80", true,
         "\xF0\x9F\x98\x80", true},
        {"high surrogate last", std::wstring{L'a', wchar_t(0xD83D)}, "a\xED\xA0\xBD", true,
         "a\xED\xA0\xBD", true},
        {"high surrogate before letter", std::wstring{L'a', wchar_t(0xD83D), L'b'}, "a", false,
         "a\xED\xA0\xBD" "b", true},
        {"lone low surrogate in the middle", std::wstring{L'a', wchar_t(0xDE00), L'b'}, "a", false,
         "a\xED\xB8\x80" "b", true},
    };
    for (const Utf16Case& c : cases) {
        std::string output = "stale";
        EXPECT_EQ(Utf16ToUtf8(c.input, output, false), c.strictResult) << c.description;
        EXPECT_EQ(output, c.strictOutput) << c.description;
        output = "stale";
        EXPECT_EQ(Utf16ToUtf8(c.input, output, true), c.lenientResult) << c.description;
        EXPECT_EQ(output, c.lenientOutput) << c.description;
    }
}

TEST(TextConversion, RoundTripsEveryPlaneSample) {
    const std::wstring samples[] = {L"Vantorel Client", L"\u00E9t\u00E9 \u20AC",
                                    std::wstring{wchar_t(0xD83D), wchar_t(0xDE00), L'!'}};
    for (const std::wstring& sample : samples) {
        std::string utf8;
        std::wstring back;
        // Stops the test on failure, since converting partial text back would prove nothing.
        ASSERT_TRUE(Utf16ToUtf8(sample, utf8, false));
        ASSERT_TRUE(Utf8ToUtf16(utf8, back, false));
        EXPECT_EQ(back, sample);
    }
}

}  // namespace
