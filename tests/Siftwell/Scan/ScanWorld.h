/*
 * Gives scan tests a real store and builders for the files a scan reads, so a test can lay out a
 * tree, run a scan and compare the rows it left. SetUp registers the store as the default because
 * runScan hands the scan no store. The query methods open a reader of their own on the same store,
 * so they are called once the writing side has finished. Results come back as plain containers,
 * ready for direct comparison.
 */
#pragma once
// A scan store on a private file registered as the default store, a fixture tree to walk, and
// the committed rows of the four scan tables.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/PE/fixtures/PeFixture.h"
#include "Siftwell/FileFacts/FileFixtures.h"
#include "Siftwell/Scan/InventoryScan.h"
#include "VlAgentCommon/Store/StoreFixture.h"
#include "support/LogLines.h"

namespace VL::Test {

class ScanWorld : public StoreFixture {
protected:
    void SetUp() override
    {
        store = makeStore<VL::Store::ScanStore>("Siftwell.db");
        // Only a raw pointer is registered; the fixture stays the owner, so the store has to live
        // until TearDown resets it.
        VL::Store::ScanStore::setDefaultStore(store.get());
        tree = dir / "tree";
        std::filesystem::create_directories(tree);
    }
    // The store's destruction terminates it and clears the default.
    void TearDown() override { store.reset(); }

    // "/a/b" -> "C:\a\b" (C: is the whole tree).
    static std::wstring windows(const std::filesystem::path& p)
    {
        std::wstring text = L"C:" + p.wstring();
        std::replace(text.begin(), text.end(), L'/', L'\\');
        return text;
    }

    static void write(const std::filesystem::path& p, const std::string& bytes)
    {
        // An output stream creates no folders; without the parents the open would fail and nothing
        // would be written.
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    }

    static std::string peBytes(const std::wstring& description = L"Tool")
    {
        PeShape shape;
        VersionShape version;
        version.file[0] = 2, version.file[1] = 3, version.file[2] = 4, version.file[3] = 5;
        version.product[0] = 6, version.product[1] = 7;
        version.strings = {{L"OriginalFilename", L"orig.exe"}, {L"FileDescription", description},
                           {L"CompanyName", L"Corvane"}, {L"LegalCopyright", L"(c) Corvane"}};
        shape.version = version;
        const auto bytes = buildPe(shape);
        return std::string(bytes.begin(), bytes.end());
    }

    // One run over the given roots without the pause between entries.
    bool runScan(const std::wstring& scanPath, VL::Scan::InventoryScan* scan = nullptr)
    {
        VL::Scan::InventoryScan own;
        // A caller that wants to look at the scan object after the run passes its own; with null a
        // local one serves and ends with the call.
        VL::Scan::InventoryScan& s = scan ? *scan : own;
        s.setEntryPause(std::chrono::microseconds(0));
        s.setScanPath(scanPath);
        return s.scan();
    }

    template <class T>
    std::vector<T> rows() const
    {
        VL::Store::ScanStoreReader reader(*store, false);
        std::vector<T> out;
        // Each entity is copied out, so the vector stays usable once the reader is gone.
        for (const auto& row : reader.select<T>()) out.push_back(*row);
        return out;
    }
    std::vector<E::SignaturesEntity> chains(const std::wstring& hash) const
    {
        VL::Store::ScanStoreReader reader(*store, false);
        std::vector<E::SignaturesEntity> out;
        for (const auto& row : reader.selectByHash<E::SignaturesEntity>(hash)) out.push_back(*row);
        return out;
    }
    // The number of signer chains stored.
    int chainCount() const
    {
        VL::Store::ScanStoreReader reader(*store, false);
        return reader.countAll<E::SignaturesEntity>();
    }
    // Location -> hash, for every Locations row.
    std::map<std::wstring, std::wstring> locations() const
    {
        std::map<std::wstring, std::wstring> out;
        // A location that occurs in two rows keeps the hash of the later one, so the map's size
        // does not reveal duplicates; rows() does.
        for (const auto& row : rows<E::LocationsEntity>()) out[row.Location] = row.Hash;
        return out;
    }
    std::map<std::wstring, E::InventoryEntity> inventory() const
    {
        std::map<std::wstring, E::InventoryEntity> out;
        for (const auto& row : rows<E::InventoryEntity>()) out[row.Hash] = row;
        return out;
    }
    std::map<std::wstring, E::FileAttributesEntity> attributes() const
    {
        std::map<std::wstring, E::FileAttributesEntity> out;
        for (const auto& row : rows<E::FileAttributesEntity>()) out[row.Hash] = row;
        return out;
    }

    std::unique_ptr<VL::Store::ScanStore> store;
    std::filesystem::path tree;
};

}  // namespace VL::Test
