/*
 * Turns a 16-bit Windows language id into an English language name. The id is split into a primary
 * language and a sub-language; the two primary ids that cover more than one language are settled
 * by sub-language first, and everything else is looked up by primary id alone. That order matters,
 * because the table holds a single name per primary id: Croatian for 0x1A and Upper Sorbian for
 * 0x2E.
 */
#include "Platform/PE/VersionResource.h"

#include <array>
#include <utility>

namespace VL::Platform {

namespace {

// English names of the primary language ids.
constexpr std::pair<std::uint16_t, const wchar_t*> PrimaryNames[] = {
    {0x01, L"Arabic"}, {0x02, L"Bulgarian"}, {0x03, L"Catalan"}, {0x04, L"Chinese"},
    {0x05, L"Czech"}, {0x06, L"Danish"}, {0x07, L"German"}, {0x08, L"Greek"},
    {0x09, L"English"}, {0x0A, L"Spanish"}, {0x0B, L"Finnish"}, {0x0C, L"French"},
    {0x0D, L"Hebrew"}, {0x0E, L"Hungarian"}, {0x0F, L"Icelandic"}, {0x10, L"Italian"},
    {0x11, L"Japanese"}, {0x12, L"Korean"}, {0x13, L"Dutch"}, {0x14, L"Norwegian"},
    {0x15, L"Polish"}, {0x16, L"Portuguese"}, {0x17, L"Romansh"}, {0x18, L"Romanian"},
    {0x19, L"Russian"}, {0x1A, L"Croatian"}, {0x1B, L"Slovak"}, {0x1C, L"Albanian"},
    {0x1D, L"Swedish"}, {0x1E, L"Thai"}, {0x1F, L"Turkish"}, {0x20, L"Urdu"},
    {0x21, L"Indonesian"}, {0x22, L"Ukrainian"}, {0x23, L"Belarusian"}, {0x24, L"Slovenian"},
    {0x25, L"Estonian"}, {0x26, L"Latvian"}, {0x27, L"Lithuanian"}, {0x28, L"Tajik"},
    {0x29, L"Persian"}, {0x2A, L"Vietnamese"}, {0x2B, L"Armenian"}, {0x2C, L"Azerbaijani"},
    {0x2D, L"Basque"}, {0x2E, L"Upper Sorbian"}, {0x2F, L"Macedonian"}, {0x32, L"Setswana"},
    {0x34, L"isiXhosa"}, {0x35, L"isiZulu"}, {0x36, L"Afrikaans"}, {0x37, L"Georgian"},
    {0x38, L"Faroese"}, {0x39, L"Hindi"}, {0x3A, L"Maltese"}, {0x3C, L"Irish"},
    {0x3E, L"Malay"}, {0x3F, L"Kazakh"}, {0x40, L"Kyrgyz"}, {0x41, L"Kiswahili"},
    {0x42, L"Turkmen"}, {0x43, L"Uzbek"}, {0x44, L"Tatar"}, {0x45, L"Bangla"},
    {0x46, L"Punjabi"}, {0x47, L"Gujarati"}, {0x48, L"Odia"}, {0x49, L"Tamil"},
    {0x4A, L"Telugu"}, {0x4B, L"Kannada"}, {0x4C, L"Malayalam"}, {0x4D, L"Assamese"},
    {0x4E, L"Marathi"}, {0x4F, L"Sanskrit"}, {0x50, L"Mongolian"}, {0x51, L"Tibetan"},
    {0x52, L"Welsh"}, {0x53, L"Khmer"}, {0x54, L"Lao"}, {0x56, L"Galician"},
    {0x57, L"Konkani"}, {0x5A, L"Syriac"}, {0x5B, L"Sinhala"}, {0x5D, L"Inuktitut"},
    {0x5E, L"Amharic"}, {0x61, L"Nepali"}, {0x62, L"Frisian"}, {0x63, L"Pashto"},
    {0x64, L"Filipino"}, {0x65, L"Divehi"}, {0x68, L"Hausa"}, {0x6A, L"Yoruba"},
    {0x6D, L"Bashkir"}, {0x6E, L"Luxembourgish"}, {0x6F, L"Greenlandic"}, {0x70, L"Igbo"},
    {0x78, L"Yi"}, {0x7A, L"Mapudungun"}, {0x7C, L"Mohawk"}, {0x7E, L"Breton"},
    {0x80, L"Uyghur"}, {0x81, L"Maori"}, {0x82, L"Occitan"}, {0x83, L"Corsican"},
    {0x84, L"Alsatian"}, {0x85, L"Sakha"}, {0x86, L"K'iche'"}, {0x87, L"Kinyarwanda"},
    {0x88, L"Wolof"}, {0x8C, L"Dari"},
};

}  // namespace

// Regional variants share one name, since the table lookup ignores the sub-language: 0x0409 and
// 0x0809 both reduce to primary 0x09 and give "English".
std::wstring languageName(std::uint16_t languageId)
{
    // The low 10 bits are the primary language and the high 6 the sub-language: 1033 is 0x0409, so
    // primary 9 and sub 1.
    const std::uint16_t primary = languageId & 0x3FF;
    const std::uint16_t sub = languageId >> 10;
    if (primary == 0x1A) {
        // One primary id serves three languages, told apart by the sub-language.
        // The neutral ids 0x641A, 0x681A and 0x781A are Bosnian too; 0x001A is Croatian.
        if (sub == 5 || sub == 8 || sub == 25 || sub == 26 || sub == 30) return L"Bosnian";
        // Subs 0, 1 and 4 fall through to the table's Croatian entry, as with 0x041A (sub 1) and
        // 0x101A (sub 4). Whatever else is left counts as Serbian, unassigned sub-languages
        // included.
        if (sub != 0 && sub != 1 && sub != 4) return L"Serbian";
    }
    // Sorbian: the second sub-language (and its neutral id 0x7C2E) is a language of its own.
    if (primary == 0x2E && (sub == 2 || sub == 31)) return L"Lower Sorbian";
    // The ids have gaps (0x30 and 0x31 are absent), so they cannot serve as array indexes and the
    // table is searched.
    for (const auto& [id, name] : PrimaryNames)
        if (id == primary) return name;
    // A primary id outside the table, such as 0, gives an empty string.
    return {};
}

}  // namespace VL::Platform
