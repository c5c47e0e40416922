/*
 * Checks what one recorded file leaves in the scan store: its Inventory, FileAttributes, signer
 * chain and Locations rows. The first test goes the whole way, signing images with certificates
 * made on the spot and letting a walk find them. The other two skip the walk and hand made-up
 * records to insertInventory with a writer of their own, which commits and goes out of scope
 * before the rows are read back by hash.
 */
#include "ScanWorld.h"

#include "Keelhold/FileSignature/SigningFixture.h"
#include "Platform/Registry/Registry.h"
#include "VlAgentCommon/Registry/RegistrySettings.h"

namespace {

using namespace VL::Test;
namespace En = VL::Enums;
namespace Reg = VL::Platform::Registry;
using VL::Scan::FileRecord;
using VL::Scan::InventoryScan;

// Names are written in a fixed order of six parts, and a part the certificate lacks stays as an
// empty entry, such as OU= here. The certificate's ST appears as S.
const std::wstring LeafSubject = L"C=DE, S=Bavaria, L=Munich, O=Corvane Test, OU=, CN=Corvane Test Signer";
const std::wstring RootName = L"C=DE, S=, L=, O=Corvane Test Root, OU=, CN=Corvane Test Root CA";

class InventoryWriteTest : public ScanWorld {};

// Signed images found by the walk: a trusted signer (also one out of date) gives its chain of
// signer and issuer once per hash, an untrusted one none; the same file twice is one
// Inventory row with two locations.
TEST_F(InventoryWriteTest, SignerChainsOfSignedImages)
{
    // All three signers share this name, so only their issuer and their dates can make the results
    // differ.
    const std::vector<std::pair<std::string, std::string>> leafName{
        {"C", "DE"}, {"ST", "Bavaria"}, {"L", "Munich"}, {"O", "Corvane Test"}, {"CN", "Corvane Test Signer"}};
    auto root = makeCertificate({{"C", "DE"}, {"O", "Corvane Test Root"}, {"CN", "Corvane Test Root CA"}}, -1, 3650,
                                nullptr, true, 1);
    auto other = makeCertificate({{"CN", "Someone Else Root"}}, -1, 3650, nullptr, true, 2);
    const auto caFile = dir / "roots.pem";
    // Only this root goes into the trust store. The other one is left out, which is what makes its
    // signer untrusted.
    writePem(caFile, {}, root);
    ASSERT_TRUE(Reg::writeValue(std::wstring(L"HKEY_LOCAL_MACHINE\\") + kAgentRegistryKey, L"CodeSigningTrustStore",
                                Reg::Value::string(caFile.wstring())));
    // The unsigned image lies beside the tree, not in it, so the walk does not count it.
    const auto unsignedFile = dir / "unsigned.exe";
    write(unsignedFile, peBytes());
    // Signs the same unsigned image each time and returns the signed bytes, whose hash is the key
    // to the rows. The signatures differ, so each signer gives a hash of its own.
    auto signWith = [&](const std::string& name, const Identity& leaf, const std::filesystem::path& out) {
        writePem(dir / (name + ".pem"), dir / (name + ".key"), leaf);
        std::filesystem::create_directories(out.parent_path());
        EXPECT_TRUE(sign(unsignedFile, out, dir / (name + ".pem"), dir / (name + ".key"))) << name;
        auto bytes = readFile(out);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string valid = signWith("valid", makeCertificate(leafName, -1, 365, &root, false, 10), tree / "valid.exe");
    std::filesystem::create_directories(tree / "again");
    // An exact copy has the same hash, so four files give four locations but three Inventory rows.
    std::filesystem::copy_file(tree / "valid.exe", tree / "again" / "valid.exe");
    const std::string expired =
        signWith("expired", makeCertificate(leafName, -400, -30, &root, false, 11), tree / "expired.exe");
    const std::string untrusted =
        signWith("untrusted", makeCertificate(leafName, -1, 365, &other, false, 12), tree / "untrusted.exe");

    ASSERT_TRUE(runScan(windows(tree)));
    EXPECT_EQ(4u, locations().size());
    const auto inv = inventory();
    ASSERT_EQ(3u, inv.size());
    EXPECT_EQ(En::SignatureStatus::Valid, inv.at(sha1(valid)).SignatureStatus);
    EXPECT_EQ(En::SignatureStatus::Valid, inv.at(sha1(expired)).SignatureStatus);
    // An untrusted signer is stored like no signature at all, not as an invalid one.
    EXPECT_EQ(En::SignatureStatus::None, inv.at(sha1(untrusted)).SignatureStatus);
    EXPECT_EQ(2, chainCount());
    EXPECT_TRUE(chains(sha1(untrusted)).empty());

    struct Expectation {
        std::string bytes;
        std::int64_t days;
    };
    // The days are the span between the two offsets: from -1 to 365 is 366, from -400 to -30 is
    // 370. Comparing the span in seconds keeps the check independent of the time of the run.
    for (const auto& [bytes, days] : {Expectation{valid, 366}, Expectation{expired, 370}}) {
        const auto found = chains(sha1(bytes));
        ASSERT_EQ(1u, found.size());
        const auto& chain = found.front();
        ASSERT_EQ(2u, chain.Certificates.size());
        EXPECT_EQ(LeafSubject, chain.Certificates[0].Subject);
        EXPECT_EQ(days * 86400, chain.Certificates[0].ValidTo - chain.Certificates[0].ValidFrom);
        // The issuer is stored by name only, with both dates zero.
        EXPECT_EQ((E::Certificate{RootName, 0, 0}), chain.Certificates[1]);
        EXPECT_FALSE(chain.IsSelfSigned);
    }
}

// Builds a record without a chain or product name; a test that needs a signature adds the chain
// itself.
FileRecord record(const std::wstring& hash, const std::wstring& folder, const std::wstring& name)
{
    FileRecord r;
    r.hash = hash;
    r.folder = folder;
    r.fileName = name;
    r.size = 3000000000ULL;  // beyond 32 bits
    r.fileVersion = L"1.2.3.4";
    // A negative time has to reach the Locations row unchanged.
    r.created = -1;
    r.lastModified = 1700000000;
    r.owner = L"SYSTEM";
    return r;
}

// One file's rows are written together or not at all; a file whose hash is known adds only its
// location; the location joins folder and name with one separator or is the caller's text.
TEST_F(InventoryWriteTest, RowsOfOneFile)
{
    const std::wstring broken(40, L'B'), good(40, L'A');
    LogLines log;
    {
        VL::Store::ScanStoreWriter writer(*store);
        // A FileAttributes row without its Inventory row makes the file's own one fail.
        auto stray = std::make_unique<E::FileAttributesEntity>();
        stray->Hash = broken;
        stray->OriginalFileName = L"stray";
        ASSERT_EQ(broken, writer.addOrUpdateEntity(stray));
        FileRecord half = record(broken, L"C:\\tools", L"half.exe");
        // With a chain in the record, a chain row left behind by the failed insert would show up
        // in the chain count below.
        half.chain = {{L"signer", 1, 2}, {L"issuer", 0, 0}};
        // The second attempt must fail just like the first. Had the first left its Inventory row,
        // the hash would count as known and no second error would be logged.
        for (int attempt = 0; attempt < 2; ++attempt)
            InventoryScan::insertInventory(writer, L"C:\\tools\\half.exe", half, En::FileType::Executable, L"");
        EXPECT_EQ(2u, log.find(L"Couldn't insert FileAttributesEntity for file 'C:\\tools\\half.exe' with hash '" + broken +
                                   L"'",
                               L"ERROR")
                          .size());
        // This reader sees what the writer has not committed yet, so a null here shows that the
        // failed file was undone at once and not merely at the commit.
        EXPECT_EQ(nullptr, writer.uncommittedReader().selectEntity<E::InventoryEntity>(broken));

        // The folder already ends in a separator and gets no second one, whereas C:\x in the next
        // call needs one. The empty last argument asks for this joined location.
        InventoryScan::insertInventory(writer, L"C:\\a.exe", record(good, L"C:\\", L"a.exe"), En::FileType::Executable, L"");
        InventoryScan::insertInventory(writer, L"C:\\x\\b.exe", record(good, L"C:\\x", L"b.exe"),
                                       En::FileType::Executable, L"");
        FileRecord package = record(std::wstring(40, L'C'), L"C:\\snap\\hello\\42\\meta", L"hello");
        // The last argument replaces the joined text, which would otherwise end in meta\hello and
        // name no existing file.
        InventoryScan::insertInventory(writer, L"C:\\snap\\hello\\42\\meta\\snap.yaml", package,
                                       En::FileType::WindowsAppPackage, L"C:\\snap\\hello\\42\\meta\\snap.yaml");
        ASSERT_TRUE(writer.commit());
    }
    const auto inv = inventory();
    ASSERT_EQ(2u, inv.size());
    EXPECT_EQ((E::InventoryEntity{good, 3000000000LL, En::FileType::Executable, En::SignatureStatus::None}), inv.at(good));
    EXPECT_EQ(En::FileType::WindowsAppPackage, inv.at(std::wstring(40, L'C')).FileType);
    EXPECT_EQ(0, chainCount());
    const auto fa = attributes();
    EXPECT_EQ(L"stray", fa.at(broken).OriginalFileName);  // written before the file's step
    // The record has no product name, so the file name stands in. It stays a.exe because b.exe,
    // with the same hash, added only its location.
    EXPECT_EQ(L"a.exe", fa.at(good).ProductName);
    EXPECT_EQ(L"1.2.3.4", fa.at(good).FileVersion);
    EXPECT_EQ(L"hello", fa.at(std::wstring(40, L'C')).ProductName);

    // half.exe is absent: its location was undone together with its other rows.
    const std::map<std::wstring, std::wstring> expected{
        {L"C:\\a.exe", good}, {L"C:\\x\\b.exe", good}, {L"C:\\snap\\hello\\42\\meta\\snap.yaml", std::wstring(40, L'C')}};
    EXPECT_EQ(expected, locations());
    for (const auto& row : rows<E::LocationsEntity>()) {
        EXPECT_EQ(-1, row.Created);
        EXPECT_EQ(1700000000, row.LastModified);
        EXPECT_EQ(L"SYSTEM", row.Owner);
    }
}

// A chain of a record whose first certificate ended before 1970 is stored as not valid.
TEST_F(InventoryWriteTest, ChainStatus)
{
    const std::wstring hash(40, L'D');
    {
        VL::Store::ScanStoreWriter writer(*store);
        FileRecord r = record(hash, L"C:\\", L"old.exe");
        // Times count seconds from 1970, so this certificate ended one second before it. The
        // expired signer of the first test ended after 1970 and is still stored as valid.
        r.chain = {{L"signer", -100, -1}, {L"issuer", 0, 0}};
        InventoryScan::insertInventory(writer, L"C:\\old.exe", r, En::FileType::Executable, L"");
        ASSERT_TRUE(writer.commit());
    }
    EXPECT_EQ(En::SignatureStatus::Invalid, inventory().at(hash).SignatureStatus);
    const auto found = chains(hash);
    ASSERT_EQ(1u, found.size());
    // The invalid status does not drop the chain: both certificates are kept, negative dates
    // included.
    EXPECT_EQ((std::vector<E::Certificate>{{L"signer", -100, -1}, {L"issuer", 0, 0}}), found[0].Certificates);
}

}  // namespace
