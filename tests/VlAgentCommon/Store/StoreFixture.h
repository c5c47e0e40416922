/*
 * Supplies the store tests with a private root and its registry, a temporary directory and one
 * lock shared by the stores of a test. A store made here comes back already initialized.
 */
#pragma once
// A store of each database on a private file, with short pauses.
#include <gtest/gtest.h>

#include "VlAgentCommon/DBAdapter/Fixtures.h"
#include "VlAgentCommon/Store/Stores.h"

namespace VL::Test {

inline VL::Store::StoreTimings fastTimings()
{
    VL::Store::StoreTimings t;
    t.openRetryPause = std::chrono::milliseconds(10);
    t.busyRetryPause = std::chrono::milliseconds(10);
    t.openBusyTries = 50;
    t.terminateReaderWait = std::chrono::milliseconds(300);
    return t;
}

class StoreFixture : public ::testing::Test {
protected:
    // A failed initialization is recorded without ending the test, and the store is returned all
    // the same.
    template <class Store>
    std::unique_ptr<Store> makeStore(const std::string& file)
    {
        auto store = std::make_unique<Store>(&Logger::instance(), &lock, widePath(dir / file), fastTimings());
        EXPECT_TRUE(store->initialize());
        return store;
    }

    // An id of 0 stands for a new row; tests pass a stored id to update that row.
    static std::unique_ptr<E::PathListsEntity> path(const std::wstring& user, const std::wstring& p,
                                                    std::int64_t id = 0)
    {
        return std::make_unique<E::PathListsEntity>(E::PathListsEntity{id, user, p, L"list"});
    }

    PrivateRoot root;
    TempDir dir;
    // Stores get a pointer to this lock, so they must be destroyed before the fixture's members.
    VL::Store::StoreLock lock;
};

}  // namespace VL::Test
