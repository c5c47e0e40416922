// The inventory cursor joins the scan tables read in row id order; whatever order the rows
// were stored in and however few rows may wait, every entry equals what the per-hash selects
// give.
#include "StoreFixture.h"
#include "VlAgentCommon/DBAdapter/TestDatabase.h"
#include "VlAgentCommon/Strings/StringHelpers.h"

#include <algorithm>
#include <random>

namespace {

using namespace VL::Test;

std::wstring hashText(int n)
{
    wchar_t text[41];
    std::swprintf(text, 41, L"%040x", n * 7919);
    return text;
}

class InventoryCursorTest : public StoreFixture {
protected:
    void SetUp() override { store = makeStore<VL::Store::ScanStore>("scan.db"); }

    template <class Fill>
    void write(Fill fill)
    {
        VL::Store::ScanStoreWriter writer(*store);
        fill(writer);
        ASSERT_TRUE(writer.commit());
    }

    static void addChain(VL::Store::ScanStoreWriter& writer, const std::wstring& hash, int certificates, int tag)
    {
        auto chain = std::make_unique<E::SignaturesEntity>();
        chain->Hash = hash;
        for (int c = 0; c < certificates; ++c)
            chain->Certificates.push_back({L"CN=" + std::to_wstring(tag) + L"." + std::to_wstring(c), tag, tag + c});
        ASSERT_GT(writer.addOrUpdateEntity(chain), 0);
    }

    // What the writer used to read for one file: one select per table.
    static VL::DBAdapter::InventoryCursor::Entry expected(const VL::Store::ScanStoreReader& reader,
                                                         const E::InventoryEntity& file)
    {
        VL::DBAdapter::InventoryCursor::Entry entry;
        entry.file = file;
        if (const auto attributes = reader.selectEntity<E::FileAttributesEntity>(file.Hash)) {
            entry.hasAttributes = true;
            entry.attributes = *attributes;
        }
        const auto chains = reader.selectByHash<E::SignaturesEntity>(file.Hash);
        if (!chains.empty()) {
            entry.firstChain = *chains.front();
            entry.firstChain.IsSelfSigned = false;
        }
        for (const auto& location : reader.selectByHash<E::LocationsEntity>(file.Hash)) entry.locations.push_back(*location);
        return entry;
    }

    // SQL on the database beside the store; the store's readers see it from the next version.
    void rawWrite(const std::string& sql)
    {
        EXPECT_EQ(VL::Test::rawExecOnFile(dir / "scan.db", sql), SQLITE_OK);
        store->advanceVersion();
    }

    std::unique_ptr<VL::Store::ScanStore> store;
};

TEST_F(InventoryCursorTest, EntriesEqualThePerHashSelectsWhateverTheStoredOrder)
{
    constexpr int Files = 60;
    std::mt19937 random(11);
    std::vector<int> order(Files);
    for (int i = 0; i < Files; ++i) order[static_cast<std::size_t>(i)] = i;
    auto shuffled = [&] {
        std::vector<int> copy = order;
        std::shuffle(copy.begin(), copy.end(), random);
        return copy;
    };
    write([&](VL::Store::ScanStoreWriter& writer) {
        for (int i : shuffled()) {
            auto file = std::make_unique<E::InventoryEntity>(E::InventoryEntity{
                hashText(i), i, i % 3 ? En::FileType::Executable : En::FileType::Undefined, En::SignatureStatus::None});
            ASSERT_FALSE(writer.addOrUpdateEntity(file).empty());
        }
    });
    // Attributes for most files, in another order; places 0 to 3 per file, in a third, some of
    // them side by side; chains one by one, some files with a second chain stored later and
    // some with two chains stored back to back.
    write([&](VL::Store::ScanStoreWriter& writer) {
        for (int i : shuffled()) {
            if (i % 6 == 5) continue;
            auto attributes = std::make_unique<E::FileAttributesEntity>();
            attributes->Hash = hashText(i);
            attributes->OriginalFileName = L"file" + std::to_wstring(i);
            ASSERT_FALSE(writer.addOrUpdateEntity(attributes).empty());
        }
        std::vector<int> places;
        for (int i = 0; i < Files; ++i)
            for (int p = 0; p < i % 4; ++p) places.push_back(i);
        std::shuffle(places.begin(), places.end(), random);
        for (std::size_t k = 0; k < places.size(); ++k) {
            for (int twice = 0; twice < (k % 9 == 0 ? 2 : 1); ++twice) {
                auto location = std::make_unique<E::LocationsEntity>(E::LocationsEntity{
                    0, hashText(places[k]), L"C:\\p" + std::to_wstring(k) + L"_" + std::to_wstring(twice), 1, 2, L"o"});
                ASSERT_GT(writer.addOrUpdateEntity(location), 0);
            }
        }
        for (int i : shuffled()) {
            if (i % 2 == 0) addChain(writer, hashText(i), 1 + i % 3, i);
            if (i % 10 == 4) addChain(writer, hashText(i), 2, 1000 + i);
        }
        for (int i : shuffled())
            if (i % 8 == 1) addChain(writer, hashText(i), 2, 2000 + i);
    });

    // A chain stored beside the store with a lower chain number than the file's older one.
    rawWrite("INSERT INTO Signatures (Hash, HashChainID, Subject, ValidFrom, ValidTo, IsSelfSigned) VALUES ('" +
             toUtf8(hashText(6)) + "', 0, 'CN=Renumbered', 1, 2, 0);");

    VL::Store::ScanStoreReader reader(*store, false);
    std::vector<VL::DBAdapter::InventoryCursor::Entry> wanted;
    for (const auto& file : reader.select<E::InventoryEntity>()) wanted.push_back(expected(reader, *file));
    ASSERT_EQ(wanted.size(), static_cast<std::size_t>(Files));
    for (std::size_t lookahead : {std::size_t(1), std::size_t(2), std::size_t(5), std::size_t(4096)}) {
        SCOPED_TRACE(lookahead);
        auto cursor = reader.inventoryCursor(lookahead);
        VL::DBAdapter::InventoryCursor::Entry entry;
        std::size_t n = 0;
        while (cursor->next(entry)) {
            ASSERT_LT(n, wanted.size());
            const auto& want = wanted[n++];
            EXPECT_EQ(entry.file, want.file);
            EXPECT_EQ(entry.hasAttributes, want.hasAttributes);
            EXPECT_EQ(entry.attributes, want.attributes);
            EXPECT_EQ(entry.firstChain, want.firstChain) << "file " << n;
            EXPECT_EQ(entry.locations, want.locations) << "file " << n;
        }
        EXPECT_FALSE(cursor->failed());
        EXPECT_EQ(n, wanted.size());
    }
}

TEST_F(InventoryCursorTest, AnEmptyInventoryHasNoEntry)
{
    VL::Store::ScanStoreReader reader(*store, false);
    auto cursor = reader.inventoryCursor();
    VL::DBAdapter::InventoryCursor::Entry entry;
    EXPECT_FALSE(cursor->next(entry));
    EXPECT_FALSE(cursor->failed());
}

}  // namespace
