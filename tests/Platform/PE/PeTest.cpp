/*
 * Builds PE images in memory, parses them with PeImage and reads their version data with
 * VersionResource. The first tests compare headers, offsets, version numbers and strings with the
 * shape the image was built from, and one checks language names by id. The last test damages one
 * good image in many places and expects parsing to succeed or fail by where the damage lies.
 */
#include "Platform/PE/fixtures/PeFixture.h"

#include "Platform/PE/PeImage.h"
#include "Platform/PE/VersionResource.h"

#include <gtest/gtest.h>

using namespace VL::Platform;
using VL::Test::PeLayout;

namespace {

VL::Test::PeShape productShape(bool pe32Plus)
{
    VL::Test::PeShape shape;
    shape.pe32Plus = pe32Plus;
    VL::Test::VersionShape version;
    // The version parts differ enough to expose swapped halves: file 2.0.0.1219, product 2.1.3.4.
    // The strings include an empty one, which must stay distinct from a missing one.
    version.file[0] = 2; version.file[1] = 0; version.file[2] = 0; version.file[3] = 1219;
    version.product[0] = 2; version.product[1] = 1; version.product[2] = 3; version.product[3] = 4;
    version.strings = {{L"ProductName", L"Corvane Velmora"}, {L"CompanyName", L"Corvane"}, {L"Empty", L""}};
    shape.version = version;
    return shape;
}

// The bytes are often a temporary of the caller and the source ends with this call, so the result
// must hold its own copy of everything it later gives out.
std::optional<VersionResource> versionOf(const std::vector<std::uint8_t>& bytes)
{
    MemoryByteSource source(bytes.data(), bytes.size());
    return VersionResource::read(source);
}

}  // namespace

TEST(PeImage, HeadersOfBothFormats)
{
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        const auto bytes = VL::Test::buildPe(productShape(plus));
        MemoryByteSource source(bytes.data(), bytes.size());
        const auto image = PeImage::parse(source);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->isPe32Plus(), plus);
        // The signature takes 4 bytes and the file header 20, hence 24. The checksum lies 64 bytes
        // into the optional header in both formats.
        EXPECT_EQ(image->checksumOffset(), PeLayout::PeOffset + 24u + 64u);
        // The data directories start at 96 in PE32 and at 112 in PE32+. Entries take 8 bytes and
        // the certificate table is entry 4, hence 32 more.
        EXPECT_EQ(image->certificateEntryOffset(), PeLayout::PeOffset + 24u + (plus ? 112u : 96u) + 32u);
        ASSERT_EQ(image->sections().size(), 1u);
        EXPECT_EQ(image->sections()[0].name, ".rsrc");
        EXPECT_EQ(image->rvaToOffset(PeLayout::SectionRva + 4, 4), PeLayout::CodeOffset + 4u);
        EXPECT_FALSE(image->rvaToOffset(PeLayout::SectionRva + 0x10000, 4));
        // In 32 bits 0xFFFFFFF0 + 0x20 wraps to 0x10, so a bounds check on the wrapped end would
        // wrongly accept this range.
        EXPECT_FALSE(image->rvaToOffset(0xFFFFFFF0u, 0x20));
    }
}

TEST(VersionResource, FixedInfoStringsAndTranslation)
{
    const auto version = versionOf(VL::Test::buildPe(productShape(true)));
    ASSERT_TRUE(version);
    ASSERT_TRUE(version->fixed());
    // Each word packs two parts, the first in the high half: 2.0 gives 0x00020000, and 0.1219
    // gives plain 1219.
    EXPECT_EQ(version->fixed()->fileVersionMS, 0x00020000u);
    EXPECT_EQ(version->fixed()->fileVersionLS, 1219u);
    EXPECT_EQ(version->fixed()->productVersionMS, 0x00020001u);
    EXPECT_EQ(version->fixed()->productVersionLS, 0x00030004u);
    ASSERT_EQ(version->translations().size(), 1u);
    EXPECT_EQ(version->translations()[0].language, 0x0409);
    EXPECT_EQ(version->translations()[0].codePage, 1200);
    // The name is found regardless of case, but the language must match: 0x0407 below does not
    // fall back to the 0x0409 table.
    EXPECT_EQ(version->string(0x0409, 1200, L"productname"), L"Corvane Velmora");
    EXPECT_EQ(version->string(0x0409, 1200, L"CompanyName"), L"Corvane");
    EXPECT_EQ(version->string(0x0409, 1200, L"Empty"), L"");
    EXPECT_FALSE(version->string(0x0409, 1200, L"Missing"));
    EXPECT_FALSE(version->string(0x0407, 1200, L"ProductName"));
}

TEST(VersionResource, AbsentResourceOrParts)
{
    VL::Test::PeShape bare;
    EXPECT_FALSE(versionOf(VL::Test::buildPe(bare)));

    auto shape = productShape(false);
    shape.version->translation.reset();
    // The key is language and code page in hex, 0409 and 04b0 (1200). With no translation listed,
    // the strings must still be found by this key.
    shape.version->tableKey = L"040904b0";
    const auto noTranslation = versionOf(VL::Test::buildPe(shape));
    ASSERT_TRUE(noTranslation);
    EXPECT_TRUE(noTranslation->translations().empty());
    EXPECT_EQ(noTranslation->string(0x0409, 0x04b0, L"ProductName"), L"Corvane Velmora");
}

TEST(LanguageNames, KnownAndUnknownIds)
{
    // The low ten bits hold the primary language: 1033 and 2057 both give 9, English.
    EXPECT_EQ(languageName(1033), L"English");
    EXPECT_EQ(languageName(2057), L"English");
    EXPECT_EQ(languageName(1031), L"German");
    // Croatian, Serbian and Bosnian share primary language 0x1A, so here the bits above must
    // decide: 1050 is 0x041A, 2074 is 0x081A. The two Sorbian ids below share 0x2E in the same
    // way.
    EXPECT_EQ(languageName(1050), L"Croatian");
    EXPECT_EQ(languageName(2074), L"Serbian");
    EXPECT_EQ(languageName(0x001A), L"Croatian");
    EXPECT_EQ(languageName(0x141A), L"Bosnian");
    EXPECT_EQ(languageName(0x781A), L"Bosnian");
    EXPECT_EQ(languageName(0x7C1A), L"Serbian");
    EXPECT_EQ(languageName(1070), L"Upper Sorbian");
    EXPECT_EQ(languageName(2094), L"Lower Sorbian");
    EXPECT_EQ(languageName(0), L"");
    EXPECT_EQ(languageName(0x3FF), L"");
}

// Damaged files: every parse must end without reading outside the bytes
// (the test runs under the address sanitizer) and without a result it should not have.
TEST(PeImage, MalformedCorpusNeverCrashes)
{
    const auto good = VL::Test::buildPe(productShape(false));
    const std::size_t optional = PeLayout::PeOffset + 24;
    // The resource directory is entry 2, so 16 bytes past the start of the PE32 directories; its
    // address comes first, its size 4 bytes later.
    const std::size_t resourceEntry = optional + 96 + 16;
    const std::uint32_t treeOffset = PeLayout::CodeOffset + 64;  // after the code bytes

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        // Whether the headers alone still make a PE image. Damage to section data or resources
        // leaves this true.
        bool pe;
    };
    std::vector<Case> cases;
    // Each change works on a fresh copy of the good image, so damages never add up.
    auto damaged = [&](const char* name, bool pe, auto change) {
        auto bytes = good;
        change(bytes);
        cases.push_back({name, std::move(bytes), pe});
    };
    // Writes the value low byte first, as PE files store it, at any alignment.
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // 0x3E cuts the four-byte e_lfanew field at 0x3C in half and 0x40 ends right after it. The
    // last two lengths end inside the 224-byte optional header.
    for (std::size_t length : {0ul, 1ul, 2ul, 0x3Eul, 0x40ul, 0x84ul, 0x98ul, optional + 50, optional + 200}) {
        cases.push_back({"truncated headers", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(length)), false});
    }
    // Whole headers without the section's data: a PE file whose resources are missing.
    cases.push_back({"truncated section", std::vector<std::uint8_t>(good.begin(), good.begin() + 0x210), true});
    damaged("e_lfanew past the end", false, [&](auto& b) { put32(b, 0x3C, 0x7FFFFFF0u); });
    damaged("e_lfanew unaligned", false, [&](auto& b) { put32(b, 0x3C, 0x81); });
    damaged("e_lfanew into the DOS header", false, [&](auto& b) { put32(b, 0x3C, 0x4); });
    damaged("bad optional magic", false, [&](auto& b) { b[optional] = 0x99; });
    damaged("optional header larger than the file", false, [&](auto& b) { b[PeLayout::PeOffset + 20] = 0xFF; b[PeLayout::PeOffset + 21] = 0xFF; });
    // The low byte of the section count: one section becomes 255, whose headers cannot fit.
    damaged("too many sections", false, [&](auto& b) { b[PeLayout::PeOffset + 6] = 0xFF; });
    damaged("resource rva out of range", true, [&](auto& b) { put32(b, resourceEntry, 0x7FFF0000u); });
    damaged("resource size huge", true, [&](auto& b) { put32(b, resourceEntry + 4, 0xFFFFFFFFu); });
    // Section headers follow the 224-byte optional header; within one, the raw size is at 16 and
    // the raw offset at 20.
    damaged("section raw offset past the end", true, [&](auto& b) { put32(b, optional + 224 + 20, 0x7FFFFFFFu); });
    damaged("section raw size huge", true, [&](auto& b) { put32(b, optional + 224 + 16, 0xFFFFFFFFu); });
    damaged("resource cycle", true, [&](auto& b) {
        // The name directory points back at the root.
        put32(b, treeOffset + 24 + 16 + 4, 0x80000000u);
        // The high bit marks a subdirectory and the rest is its offset in the tree, so 0x80000000
        // means the root. A directory here is 16 bytes plus one 8-byte entry, which puts the three
        // levels at 0, 24 and 48.
        put32(b, treeOffset + 48 + 16 + 4, 0x80000000u);
    });
    damaged("directory entry counts huge", true, [&](auto& b) { b[treeOffset + 12] = 0xFF; b[treeOffset + 13] = 0xFF; b[treeOffset + 14] = 0xFF; b[treeOffset + 15] = 0xFF; });
    // The data entry follows the three directories at 72 and takes 16 bytes, so the version block
    // begins at 88.
    damaged("data entry size huge", true, [&](auto& b) { put32(b, treeOffset + 72 + 4, 0x7FFFFFFFu); });
    damaged("version block length zero", true, [&](auto& b) { b[treeOffset + 88] = 0; b[treeOffset + 89] = 0; });
    damaged("version block length past its data", true, [&](auto& b) { b[treeOffset + 88] = 0xFF; b[treeOffset + 89] = 0x7F; });
    damaged("child block length zero", true, [&](auto& b) {
        // The first child follows the 52-byte fixed info after the key "VS_VERSION_INFO".
        const std::size_t child = treeOffset + 88 + 6 + 32 + 2 + 52;
        // Before the fixed info come a 6-byte header, the 32-byte key with its terminator and 2
        // bytes of padding to reach a multiple of 4. A reader that steps by block length would
        // stand still on zero.
        b[child] = 0; b[child + 1] = 0;
    });

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryByteSource source(c.bytes.data(), c.bytes.size());
        const auto image = PeImage::parse(source);
        EXPECT_EQ(image.has_value(), c.pe);
        // The result is dropped on purpose: damaged resources may or may not yield a version, but
        // reading them must end within the bytes.
        if (image) (void)VersionResource::read(source, *image);
    }
}
