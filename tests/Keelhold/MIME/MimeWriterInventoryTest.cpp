// The inventory entries are read in one pass per table and written while the message is
// written: the bytes are those of the tree built with one set of selects per file, in the
// order those selects give, whatever order the rows were stored in, and every part of the
// message has a boundary of its own.
#include "InventoryReference.h"
#include "MimeWriterWorld.h"
#include "VlAgentCommon/DBAdapter/TestDatabase.h"
#include "support/FileText.h"
#include "support/LogLines.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <random>
#include <set>
#include <unordered_map>

namespace {

using namespace VL::Test;
using VL::MIME::MimeWriter;

// A message's bytes with each boundary text replaced by "B<n>", n the order of its first
// appearance, so two messages built alike compare equal byte for byte whatever boundaries
// they drew; and the boundaries its parts declare, in their order.
struct NumberedBoundaries {
    std::string bytes;
    std::vector<std::string> declared;
};

NumberedBoundaries numberBoundaries(const std::string& message)
{
    static const std::string kStart = "__=_Part_Boundary_";
    static const std::string kRest = "ddd_dddddd.dddddd";  // 'd': a digit
    static const std::string kParameter = "boundary=\"";
    const std::size_t kLength = kStart.size() + kRest.size();
    auto wellFormed = [&](std::size_t at) {
        if (at + kLength > message.size()) return false;
        for (std::size_t k = 0; k < kRest.size(); ++k) {
            const char c = message[at + kStart.size() + k];
            if (kRest[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kRest[k]) return false;
        }
        return true;
    };
    NumberedBoundaries out;
    std::unordered_map<std::string, std::size_t> numbers;
    std::size_t from = 0;
    for (std::size_t at = message.find(kStart); at != std::string::npos; at = message.find(kStart, from)) {
        EXPECT_TRUE(wellFormed(at)) << message.substr(at, kLength);
        const std::string text = message.substr(at, kLength);
        if (at >= kParameter.size() && message.compare(at - kParameter.size(), kParameter.size(), kParameter) == 0)
            out.declared.push_back(text);
        const auto number = numbers.emplace(text, numbers.size() + 1).first->second;
        out.bytes.append(message, from, at - from);
        out.bytes += "B" + std::to_string(number);
        from = at + kLength;
    }
    out.bytes.append(message, from, std::string::npos);
    return out;
}

class MimeWriterInventory : public WriterWorld {
protected:
    void SetUp() override
    {
        WriterWorld::SetUp();
        addUser(systemRow());
        addUser(user(L"user-uuid", L"S-1-5-21-1-2-3-1001"));
    }

    // The upload message written by the writer: client information and inventory.
    std::string streamed(bool debugCopy = false)
    {
        VL::Store::MainStoreReader mainReader(*main, false);
        VL::Store::ScanStoreReader scanReader(*scan, false);
        VL::Store::MonitorStoreReader monitorReader(*monitor, false);
        MimeWriter writer(&system);
        EXPECT_TRUE(writer.writeMessageHeader());
        EXPECT_TRUE(writer.setMimeClientInfo(mainReader, L"user-uuid", 1468576801, En::ClientState::Undefined));
        EXPECT_TRUE(writer.setMimeInventoryInfo(scanReader, monitorReader, 1468576900));
        std::ostringstream out;
        EXPECT_TRUE(writer.finalize(&out, L"user-uuid", debugCopy));
        return out.str();
    }

    // The same message with its inventory built as a tree from per-file selects.
    std::string reference()
    {
        VL::Store::MainStoreReader mainReader(*main, false);
        MimeWriter writer(&system);
        EXPECT_TRUE(writer.writeMessageHeader());
        EXPECT_TRUE(writer.setMimeClientInfo(mainReader, L"user-uuid", 1468576801, En::ClientState::Undefined));
        std::ostringstream head;
        EXPECT_TRUE(writer.finalize(&head, L"user-uuid", false));
        auto message = loadBack(head.str());
        VL::Store::ScanStoreReader scanReader(*scan, false);
        VL::Store::MonitorStoreReader monitorReader(*monitor, false);
        CMimeBoundary boundaries;
        appendReferenceInventory(*message, scanReader, monitorReader, 1468576900, boundaries);
        std::string bytes;
        EXPECT_GT(message->store(bytes), 0);
        return bytes;
    }

    // Runs SQL on the scan database beside the store, then lets the store's readers see it.
    void rawScanWrite(const std::string& sql)
    {
        std::string error;
        EXPECT_EQ(VL::Test::rawExecOnFile(dir / "scan.db", sql, &error), SQLITE_OK) << error;
        scan->advanceVersion();
    }
};

// Enough for the message to pass the output's flush size many times, and for random boundaries
// to repeat; hashes stored out of their sorted order; rows of the other tables stored after all
// files, as a later find of the same content would store them.
TEST_F(MimeWriterInventory, StreamedEntriesAreTheBytesOfThePerFileTree)
{
    constexpr int Files = 3000;
    std::vector<int> numbers(Files);
    for (int i = 0; i < Files; ++i) numbers[static_cast<std::size_t>(i)] = i + 1;
    std::shuffle(numbers.begin(), numbers.end(), std::mt19937(5));
    std::vector<FileRows> files(Files);
    for (int i = 0; i < Files; ++i) {
        FileRows& f = files[static_cast<std::size_t>(i)];
        const int n = numbers[static_cast<std::size_t>(i)];
        f.inventory = {hashNo(n), 1000 + n, i % 5 == 0 ? En::FileType::Undefined : En::FileType::Executable,
                       En::SignatureStatus::None};
        if (i % 4 != 0) {
            f.attributes = std::make_unique<Ent::FileAttributesEntity>();
            f.attributes->OriginalFileName = i % 9 == 0 ? L"J\u00f6rg-\u00fcbung.exe" : L"tool" + std::to_wstring(n) + L".exe";
            f.attributes->FileVersion = L"1.2." + std::to_wstring(n);
            f.attributes->Company = L"Corvane Example Vendor Corporation of Somewhere";
            f.attributes->Copyright = L"(c) Corvane. All rights reserved. " + std::wstring(600, L'x');
        }
        if (i % 7 == 0) f.chains = {{{L"CN=Signer " + std::to_wstring(n), 1468576801, 1500112801}, {L"CN=CA", 0, 1}}};
        if (i % 11 == 0) f.chains.push_back({{L"CN=Second chain", 1, 2}});
        if (i % 13 == 0) f.trusted = {{0, L"", L"rule-" + std::to_wstring(n), En::ExtendedTrust::TrustLevelHigh}};
        if (i % 26 == 0) f.trusted.push_back({0, L"", L"second-rule", En::ExtendedTrust::TrustLevelVeryHigh});
        if (i % 17 != 3)
            f.locations = {{0, L"", L"C:\\Program Files\\Vendor\\caf\u00e9\\tool" + std::to_wstring(n) + L".exe",
                            1468576801 + n, n % 3 == 0 ? -1 : 1468576802, L"BUILTIN\\Administrators"}};
    }
    addFiles(files);

    // Later finds: second places of earlier files, an attribute row and a chain stored after
    // everything else, and a file whose only place was found last.
    std::vector<FileRows> later(3);
    later[0].inventory.Hash = files[10].inventory.Hash;
    later[0].locations = {{0, L"", L"D:\\copy\\ten.exe", 5, 6, L"root"}, {0, L"", L"D:\\again\\ten.exe", 7, 8, L""}};
    later[1].inventory.Hash = files[4].inventory.Hash;   // had no attributes
    later[1].attributes = std::make_unique<Ent::FileAttributesEntity>();
    later[1].attributes->ProductName = L"Found later";
    later[1].chains = {{{L"CN=Late signer", 3, 4}, {L"CN=Late CA", 0, 0}, {L"CN=Late root", 0, 0}}};
    later[2].inventory.Hash = files[3].inventory.Hash;   // had no location (3 % 17 == 3)
    later[2].locations = {{0, L"", L"C:\\last.exe", 9, 10, L"root"}};
    {
        VL::Store::ScanStoreWriter writer(*scan);
        for (const auto& f : later) ASSERT_NO_FATAL_FAILURE(addScanRows(writer, f));
        ASSERT_TRUE(writer.commit());
    }

    const std::filesystem::path install = root.path() / "agent";
    std::filesystem::create_directories(install / "vl_logs");
    setAgentValue(L"Application Path", install.wstring());
    LogLines log;
    const std::string bytes = streamed(true);
    ASSERT_GT(bytes.size(), 5u << 18);
    EXPECT_TRUE(readFile(install / "vl_logs" / "MimeUpload_user-uuid.txt") == bytes);
    const std::size_t withoutPlace = static_cast<std::size_t>(Files / 17 + (Files % 17 > 3 ? 1 : 0)) - 1;

    // Each multipart part its own boundary: the root, the inventory, every entry.
    const NumberedBoundaries sent = numberBoundaries(bytes);
    EXPECT_EQ(sent.declared.size(), 2 + Files - withoutPlace);
    EXPECT_EQ(std::set<std::string>(sent.declared.begin(), sent.declared.end()).size(), sent.declared.size());
    EXPECT_TRUE(sent.bytes == numberBoundaries(reference()).bytes);
    EXPECT_EQ(log.find(L"This is not possible. Skipping...", L"ERROR").size(), withoutPlace);
    EXPECT_TRUE(log.has(L"- Report inventory counter: " + std::to_wstring(Files - withoutPlace), L"INFO"));
}

// Rows that cannot be read end the upload instead of sending an inventory without them: the
// server empties its inventory of the machine before it takes the new one.
TEST_F(MimeWriterInventory, AnUnreadableRowFailsTheUpload)
{
    std::vector<FileRows> files(3);
    for (int i = 0; i < 3; ++i) {
        files[static_cast<std::size_t>(i)].inventory = {hashNo(i + 1), 1, En::FileType::Executable,
                                                        En::SignatureStatus::None};
        files[static_cast<std::size_t>(i)].locations = {{0, L"", L"C:\\f" + std::to_wstring(i), 1, 2, L"root"}};
    }
    addFiles(files);
    rawScanWrite("UPDATE Inventory SET FileType = 'No-Such-Type' WHERE Hash = '" + toUtf8(hashNo(3)) + "';");
    {
        LogLines log;
        VL::Store::ScanStoreReader scanReader(*scan, false);
        VL::Store::MonitorStoreReader monitorReader(*monitor, false);
        MimeWriter writer(&system);
        ASSERT_TRUE(writer.writeMessageHeader());
        ASSERT_TRUE(writer.setMimeInventoryInfo(scanReader, monitorReader, 1));
        std::ostringstream out;
        EXPECT_FALSE(writer.finalize(&out, L"user-uuid", false));
        EXPECT_TRUE(writer.message().getParts().empty());
        EXPECT_EQ(log.find(L"Exception on reading a 'struct VL::DBAdapter::Entities::InventoryEntity' from the DB",
                           L"ERROR").size(), 1u);
    }
    // The first row already: the part is not even begun.
    rawScanWrite("UPDATE Inventory SET FileType = 'No-Such-Type';");
    VL::Store::ScanStoreReader scanReader(*scan, false);
    VL::Store::MonitorStoreReader monitorReader(*monitor, false);
    MimeWriter writer(&system);
    ASSERT_TRUE(writer.writeMessageHeader());
    EXPECT_FALSE(writer.setMimeInventoryInfo(scanReader, monitorReader, 1));
}

}  // namespace
