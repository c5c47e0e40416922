/*
 * Checks how ScanDBAdapter stores inventory, file attributes, locations and signature chains, all
 * tied together by the file's hash. Inventory and attributes use the hash as their key, so
 * inserting returns the hash, or an empty text on failure; locations and signatures get numeric
 * ids and report failure as 0. A signature chain is one entity in the code but one row per
 * certificate in the table, and counting, deleting and selecting work on whole chains.
 */
#include "Fixtures.h"

namespace {

using namespace VL::Test;
using VL::DBAdapter::ScanDBAdapter;
using En::DBCode;

using ScanRecordsTest = AdapterFixture<ScanDBAdapter>;

TEST_F(ScanRecordsTest, InventoryAttributesAndLocationsRoundTrip)
{
    // The size 1 << 33 does not fit in 32 bits, so a narrowing anywhere on the way would show.
    E::InventoryEntity inv{L"AB12", 1LL << 33, En::FileType::WindowsAppPackage, En::SignatureStatus::Valid};
    EXPECT_EQ(L"AB12", db.insertEntity(inv));
    E::InventoryEntity again = inv;
    EXPECT_EQ(L"", db.insertEntity(again));  // the hash is the key
    auto read = db.selectEntity<E::InventoryEntity>(L"AB12");
    ASSERT_NE(nullptr, read);
    EXPECT_EQ(inv, *read);
    // No update is meant for the scan records keyed by hash.
    LogCapture log;
    EXPECT_EQ(DBCode::DBAdapterError, db.updateEntity(inv));
    EXPECT_TRUE(log.has(L"is by design not intended to be used with 'struct VL::DBAdapter::Entities::InventoryEntity'"));

    // Written past the adapter to get a NULL file type into the table; reading has to turn it into
    // Undefined.
    ASSERT_EQ(0, rawExec(db.handle(), "INSERT INTO Inventory VALUES ('CD', 1, NULL, 'None');"));
    auto untyped = db.selectEntity<E::InventoryEntity>(L"CD");
    ASSERT_NE(nullptr, untyped);
    EXPECT_EQ(En::FileType::Undefined, untyped->FileType);
    EXPECT_EQ(2, db.countAll<E::InventoryEntity>());

    E::FileAttributesEntity fa{L"AB12", L"orig", L"1.0", L"desc", L"2.0", L"product", L"company", L"(c)", L"en", L""};
    EXPECT_EQ(L"AB12", db.insertEntity(fa));
    EXPECT_EQ(fa, *db.selectEntity<E::FileAttributesEntity>(L"AB12"));

    // A negative time and one beyond 32 bits must both survive unchanged.
    E::LocationsEntity l1{0, L"AB12", L"C:\\a.exe", -1, 5000000000LL, L"root"};
    E::LocationsEntity l2{0, L"AB12", L"C:\\b.exe", 1, 2, L""};
    ASSERT_GT(db.insertEntity(l1), 0);
    ASSERT_GT(db.insertEntity(l2), 0);
    auto places = db.selectByHash<E::LocationsEntity>(L"AB12");
    ASSERT_EQ(2u, places.size());
    EXPECT_EQ(l1, *places[0]);
    EXPECT_EQ(l2, *places[1]);
    // Id 0 means no row and yields null; asking for a real id ends the process, as the death test
    // below shows.
    EXPECT_EQ(nullptr, db.selectEntity<E::LocationsEntity>(0));

    EXPECT_EQ(2, db.deleteAll<E::LocationsEntity>());
    EXPECT_EQ(2, db.deleteAll<E::InventoryEntity>());
}

TEST_F(ScanRecordsTest, SignatureChainsAreGroupedPerChain)
{
    EXPECT_EQ(0, db.deleteAll<E::SignaturesEntity>());
    // A chain without certificates has no rows to write, so the insert returns 0.
    E::SignaturesEntity empty{0, L"H", {}, false};
    EXPECT_EQ(0, db.insertEntity(empty));

    E::SignaturesEntity three{0, L"H", {{L"signer", 10, 5000000000LL}, {L"ca", 0, 0}, {L"root", 1, 2}}, true};
    E::SignaturesEntity one{0, L"H", {{L"single", 3, 4}}, false};
    E::SignaturesEntity elsewhere{0, L"G", {{L"g", 5, 6}}, false};
    const std::int64_t firstID = db.insertEntity(three);
    ASSERT_GT(firstID, 0);
    EXPECT_EQ(firstID, three.SignatureID);
    ASSERT_GT(db.insertEntity(one), 0);
    ASSERT_GT(db.insertEntity(elsewhere), 0);
    // The three certificates share chain number 1 and the single one gets 2. Only the last row of
    // a chain carries the self-signed flag, hence 0|0|1 below.
    EXPECT_EQ("1|1|1|2", raw("SELECT group_concat(HashChainID, '|') FROM (SELECT HashChainID FROM Signatures "
                             "WHERE Hash = 'H' ORDER BY SignatureID);"));
    EXPECT_EQ("0|0|1", raw("SELECT group_concat(IsSelfSigned, '|') FROM (SELECT IsSelfSigned FROM Signatures "
                           "WHERE HashChainID = 1 AND Hash = 'H' ORDER BY SignatureID);"));

    auto chains = db.selectByHash<E::SignaturesEntity>(L"H");
    ASSERT_EQ(2u, chains.size());
    EXPECT_EQ(three, *chains[0]);
    EXPECT_EQ(one, *chains[1]);
    EXPECT_TRUE(db.selectByHash<E::SignaturesEntity>(L"none").empty());

    // The last row decides the self-signed flag.
    ASSERT_EQ(0, rawExec(db.handle(), "UPDATE Signatures SET IsSelfSigned = 1 WHERE Subject = 'signer';"
                                      "UPDATE Signatures SET IsSelfSigned = 0 WHERE Subject = 'root';"));
    // firstID + 1 is the middle certificate. Any row's id leads to the whole chain, which is then
    // known by the id of its first row.
    auto byId = db.selectEntity<E::SignaturesEntity>(firstID + 1);
    ASSERT_NE(nullptr, byId);
    EXPECT_FALSE(byId->IsSelfSigned);
    EXPECT_EQ(firstID, byId->SignatureID);
    EXPECT_EQ(3u, byId->Certificates.size());

    // Five rows (3 + 1 + 1) count as three chains, and the delete reports chains as well while
    // removing every row.
    EXPECT_EQ(3, db.countAll<E::SignaturesEntity>());
    EXPECT_EQ(3, db.deleteAll<E::SignaturesEntity>());
    EXPECT_EQ("0", raw("SELECT COUNT(*) FROM Signatures;"));
}

TEST(ScanRecordsDeathTest, UpdatingChainsOrLocationsIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PrivateRoot root;
    TempDir dir;
    ScanDBAdapter db(&Logger::instance());
    ASSERT_EQ(DBCode::OK, db.initialize(widePath(dir / "d.db")));
    // Each fatal call runs in a child process, so db remains usable here for the next one.
    EXPECT_DEATH(db.updateEntity(E::SignaturesEntity{}), "Updating signatures is forbidden");
    EXPECT_DEATH(db.updateEntity(E::LocationsEntity{}), "Updating locations is forbidden");
    EXPECT_DEATH(db.selectEntity<E::LocationsEntity>(3), "Selecting a single location is forbidden");
}

}  // namespace
