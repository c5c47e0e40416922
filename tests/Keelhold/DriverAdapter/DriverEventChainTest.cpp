/*
 * Decodes chains of variable-length driver events from one fixed-size buffer and checks both the
 * values read and the faults reported. Most tests lay out raw little-endian bytes by hand and walk
 * them; one encodes entries with the production code and reads them back. An entry has a 44-byte
 * header whose second word is the next entry's offset, zero ending the chain, and some types carry
 * a terminated UTF-16 path after it. A fault and a normal end both stop the walk, so the chain has
 * to be asked afterwards which one happened.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Keelhold/DriverAdapter/DriverEventChain.h"
#include "Keelhold/DriverAdapter/DriverProtocol.h"

namespace P = VL::DriverAdapter;
using Fault = P::DriverEventChain::Fault;

namespace {

struct Buffer {
    // The zero fill is relied on: a field that a test leaves out reads as 0, and an entry without
    // path text finds its terminator at once.
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(P::EVENT_BUFFER_SIZE, 0);

    // Stores the low `size` bytes of the value, lowest first, whatever the host's byte order:
    // 0x41424344 with size 4 becomes 44 43 42 41. There is no bounds check, so at + size must stay
    // within the buffer.
    void put(std::size_t at, std::uint64_t value, int size) {
        for (int i = 0; i < size; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void header(std::size_t at, std::uint32_t type, std::uint32_t next) {
        put(at, type, 4);
        put(at + 4, next, 4);
    }
    // `at` is the start of the entry, not of its path. For "A" in entry 0 the character takes
    // bytes 44-45 and the terminator 46-47, so the entry ends at 48.
    void path(std::size_t at, const std::u16string& text, bool terminate = true) {
        for (std::size_t i = 0; i < text.size(); ++i) put(at + 44 + 2 * i, text[i], 2);
        if (terminate) put(at + 44 + 2 * text.size(), 0, 2);
    }
};

// Returns only the entries read before the end or the fault. The guard turns a chain that never
// moves forward into a failed check instead of a hang.
std::vector<P::DriverEventEntry> walk(P::DriverEventChain& chain) {
    std::vector<P::DriverEventEntry> entries;
    P::DriverEventEntry entry;
    for (int guard = 0; guard < 10000 && chain.next(entry); ++guard) entries.push_back(entry);
    return entries;
}

}  // namespace

TEST(DriverEventChain, ReadsEveryFieldAtItsOffsetInAnUnalignedEntry) {
    Buffer b;
    const std::size_t at = 49;  // odd: entries need not be aligned
    // Entry 0 ends at 48 with its path, so a next offset of 49 leaves one spare byte and puts the
    // second entry on an odd address.
    b.header(0, 2, at);
    b.path(0, u"A");
    b.put(43, 1, 1);
    b.header(at, 3, 0);
    // Each field gets bytes of its own, so one read from a neighbouring offset or in the wrong
    // byte order gives a visibly different number.
    b.put(at + 8, 0x1112131415161718ull, 8);
    b.put(at + 16, 0x2122232425262728ull, 8);
    b.put(at + 24, 0x3132333435363738ull, 8);
    b.put(at + 32, 0x41424344, 4);
    b.put(at + 36, 0x51525354, 4);
    // The length is in bytes of UTF-16: "\Device\HarddiskVolume1" has 23 characters, hence 46.
    b.put(at + 40, 46, 2);
    b.put(at + 42, 7, 1);
    b.put(at + 43, 0xEE, 1);
    b.path(at, u"\\Device\\HarddiskVolume1\\x\u00e9");

    P::DriverEventChain chain(b.bytes.data(), b.bytes.size());
    auto entries = walk(chain);
    ASSERT_FALSE(chain.malformed()) << P::DriverEventChain::describe(chain.fault());
    ASSERT_EQ(entries.size(), 2u);
    const P::DriverEventEntry& e = entries[1];
    EXPECT_EQ(e.requestType, 3u);
    EXPECT_EQ(e.nextEntryOffset, 0u);
    EXPECT_EQ(e.processId, 0x1112131415161718ull);
    EXPECT_EQ(e.parentProcessId, 0x2122232425262728ull);
    EXPECT_EQ(e.fileHandle, 0x3132333435363738ull);
    EXPECT_EQ(e.reportForProcess, 0x41424344u);
    EXPECT_EQ(e.argument, 0x51525354u);
    EXPECT_EQ(e.deviceNameLength, 46);
    EXPECT_EQ(e.isRemote, 7);
    // The byte the protocol reserves: only this system's own driver's 1 marks a module.
    EXPECT_EQ(e.module, 0) << "0xEE is no module";
    EXPECT_EQ(entries[0].module, 1);
    EXPECT_EQ(e.path, L"\\Device\\HarddiskVolume1\\x\u00e9");
    EXPECT_EQ(entries[0].path, L"A");
}

TEST(DriverEventChain, WriteThenWalkGivesTheSameEntries) {
    std::vector<std::uint8_t> bytes;
    P::DriverEventEntry exec;
    exec.requestType = 2;
    exec.processId = 77;
    exec.parentProcessId = 0;
    exec.deviceNameLength = 46;
    exec.path = L"\\Device\\HarddiskVolume1\\bin\\true";
    exec.module = 1;
    P::DriverEventEntry lost;
    lost.requestType = 128;
    lost.argument = 1;
    // Has to be set before append() writes the header, and after the path, which counts towards
    // the size. This entry sits at offset 0, so its own size is also the offset at which `lost`
    // begins.
    exec.nextEntryOffset = static_cast<std::uint32_t>(exec.encodedSize());
    exec.append(bytes);
    lost.append(bytes);
    bytes.resize(P::EVENT_BUFFER_SIZE, 0);

    P::DriverEventChain chain(bytes.data(), bytes.size());
    P::DriverEventEntry a, c;
    ASSERT_TRUE(chain.next(a));
    ASSERT_TRUE(chain.next(c));
    // The checks on `c` further down need this failed call to leave its argument as the second
    // call filled it.
    EXPECT_FALSE(chain.next(c));
    EXPECT_FALSE(chain.malformed());
    EXPECT_EQ(a.path, exec.path);
    EXPECT_EQ(a.parentProcessId, 0u);
    EXPECT_EQ(a.module, 1);
    EXPECT_EQ(c.requestType, 128u);
    EXPECT_EQ(c.argument, 1u);
    // After the end of the chain the current offset still names the last entry read.
    EXPECT_EQ(chain.currentOffset(), exec.encodedSize());
}

TEST(DriverEventChain, ZeroNextEndsTheChainEvenWithDataAfterIt) {
    Buffer b;
    b.header(0, 1, 0);
    b.header(44, 2, 100);  // a well-formed entry nobody points to
    b.path(44, u"x");
    P::DriverEventChain chain(b.bytes.data(), b.bytes.size());
    auto entries = walk(chain);
    EXPECT_FALSE(chain.malformed());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].requestType, 1u);
}

TEST(DriverEventChain, OffsetsCountFromTheBufferStartNotFromTheEntry) {
    Buffer b;
    b.header(0, 512, 300);
    b.header(300, 512, 400);   // relative to the entry this would be 700
    b.header(400, 513, 0);
    // Taken as relative, the second offset would lead here and still give three entries without a
    // fault. Only the type of the third entry tells the two readings apart.
    b.header(700, 0xBAD, 0);
    P::DriverEventChain chain(b.bytes.data(), b.bytes.size());
    auto entries = walk(chain);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].requestType, 513u);
    EXPECT_FALSE(chain.malformed());
}

TEST(DriverEventChain, MalformedChainsAreRejectedWithoutReadingOutOfBounds) {
    const std::size_t size = P::EVENT_BUFFER_SIZE;
    struct Case {
        const char* name;
        // A plain function pointer, so the builders capture nothing and take the buffer size from
        // the namespace constant.
        void (*build)(Buffer&);
        Fault fault;
        std::size_t good;  // entries read before the fault
        // For a bad link this is the entry holding the link, not the place it points to.
        std::size_t faultOffset;
    };
    // A link is judged in two steps. An offset at or past the buffer size fails on the entry that
    // holds it, which then does not count as read. An offset inside the buffer but too close to
    // its end passes, and the fault appears one step later at the target.
    const Case cases[] = {
        {"next leaves no room for a header",
         [](Buffer& b) { b.header(0, 512, static_cast<std::uint32_t>(P::EVENT_BUFFER_SIZE - 10)); },
         Fault::HeaderOutOfBounds, 1, P::EVENT_BUFFER_SIZE - 10},
        {"next past the buffer",
         [](Buffer& b) { b.header(0, 512, static_cast<std::uint32_t>(P::EVENT_BUFFER_SIZE)); },
         Fault::NextOutOfBounds, 0, 0},
        {"next points to itself", [](Buffer& b) { b.header(0, 512, 0); b.header(100, 512, 100); b.header(0, 512, 100); },
         Fault::NextNotForward, 1, 100},
        {"next goes back", [](Buffer& b) { b.header(0, 512, 200); b.header(200, 512, 44); },
         Fault::NextNotForward, 1, 200},
        {"next inside the entry's own header", [](Buffer& b) { b.header(0, 512, 20); },
         Fault::NextNotForward, 0, 0},
        {"path without terminator up to the buffer end",
         [](Buffer& b) {
             // 50 bytes leave room for the 44-byte header and exactly three characters, none of
             // them zero.
             const std::size_t at = P::EVENT_BUFFER_SIZE - 50;
             b.header(0, 512, static_cast<std::uint32_t>(at));
             b.header(at, 2, 0);
             b.put(at + 44, 0x41, 2);
             b.put(at + 46, 0x41, 2);
             b.put(at + 48, 0x41, 2);
         },
         Fault::PathUnterminated, 1, P::EVENT_BUFFER_SIZE - 50},
        {"path running into the next entry",
         [](Buffer& b) {
             // The path area is bytes 44-49, all filled. Bytes 52-53, in the next entry's type,
             // are zero, so a scan that ignored the next offset would take them for a terminator.
             b.header(0, 16, 50);
             b.put(44, 0x41, 2);
             b.put(46, 0x41, 2);
             b.put(48, 0x41, 2);
             b.header(50, 1, 0);
         },
         Fault::PathUnterminated, 0, 0},
        {"odd last byte is no terminator",
         [](Buffer& b) {
             // 45 bytes leave a single byte after the header; a terminator needs two, even when
             // that byte is zero.
             const std::size_t at = P::EVENT_BUFFER_SIZE - 45;
             b.header(0, 512, static_cast<std::uint32_t>(at));
             b.header(at, 32, 0);
             b.put(at + 44, 0, 1);
         },
         Fault::PathUnterminated, 1, P::EVENT_BUFFER_SIZE - 45},
    };
    for (const Case& c : cases) {
        Buffer b;
        c.build(b);
        P::DriverEventChain chain(b.bytes.data(), size);
        auto entries = walk(chain);
        EXPECT_TRUE(chain.malformed()) << c.name;
        EXPECT_EQ(chain.fault(), c.fault) << c.name;
        EXPECT_EQ(entries.size(), c.good) << c.name;
        EXPECT_EQ(chain.faultOffset(), c.faultOffset) << c.name;
    }

    // A buffer shorter than one header.
    std::uint8_t tiny[10] = {};
    // Ten bytes would hold the type and the next offset, but the whole header must fit before an
    // entry is accepted.
    P::DriverEventChain chain(tiny, sizeof tiny);
    P::DriverEventEntry entry;
    EXPECT_FALSE(chain.next(entry));
    EXPECT_EQ(chain.fault(), Fault::HeaderOutOfBounds);
    // A null buffer counts as malformed, not as an empty chain, even with a size that would fit a
    // header.
    P::DriverEventChain none(nullptr, 100);
    EXPECT_FALSE(none.next(entry));
    EXPECT_TRUE(none.malformed());
}

TEST(DriverEventChain, PathsAreReadOnlyForTheTypesThatCarryOne) {
    Buffer b;
    // A type-8 entry whose "path" area runs to the next entry without a terminator is fine.
    b.header(0, 8, 50);
    // The same path bytes are a fault under type 16 in the malformed cases; here only the type
    // differs.
    b.put(44, 0x41, 2);
    b.put(46, 0x41, 2);
    b.put(48, 0x41, 2);
    b.header(50, 9, 0);
    P::DriverEventChain chain(b.bytes.data(), b.bytes.size());
    auto entries = walk(chain);
    EXPECT_FALSE(chain.malformed());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].path.empty());
}

TEST(DriverEventChain, BadDeviceNameLengthsReadAsZero) {
    const std::wstring path = L"\\Device\\HarddiskVolume1\\dir\\file";
    struct Case {
        std::uint16_t given;
        std::uint16_t expected;
    };
    // A length is kept if it is even, not beyond the path's 64 bytes, and ends at a backslash or
    // at the path's end. 46 gives index 23, a backslash; 44 gives index 22, the "1", and reads as
    // 0. Two bytes per character holds whatever the size of wchar_t.
    const Case cases[] = {
        {46, 46},    // "\Device\HarddiskVolume1", then "\"
        {0, 0},
        {45, 0},     // odd
        {44, 0},     // not followed by "\"
        {2000, 0},   // past the path
        {static_cast<std::uint16_t>(path.size() * 2), static_cast<std::uint16_t>(path.size() * 2)},  // whole path
        {14, 14},    // "\Device", then "\": a shorter device part is still well-formed
    };
    for (const Case& c : cases) {
        EXPECT_EQ(P::DriverEventEntry::checkedDeviceNameLength(c.given, path), c.expected) << c.given;
    }

    Buffer b;
    b.header(0, 3, 0);
    // A bad length costs only the length: the entry itself is still delivered.
    b.put(40, 45, 2);
    b.path(0, u"\\Device\\HarddiskVolume1\\x");
    P::DriverEventChain chain(b.bytes.data(), b.bytes.size());
    P::DriverEventEntry entry;
    ASSERT_TRUE(chain.next(entry));
    EXPECT_EQ(entry.deviceNameLength, 0);
}
