/*
 * Checks that the cache hands out the same map while the registry is unchanged, and an up-to-date
 * one after drive E is added, changed or deleted. Each step writes to the registry and asks again,
 * with no refresh call between.
 */
#include "Platform/Drives/DriveMapCache.h"

#include "Platform/Registry/Registry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

namespace Reg = VL::Platform::Registry;
using VL::Platform::DriveMapCache;
using VL::Platform::DriveType;

namespace {

const std::wstring kDrives = VL::Platform::DriveMap::kRegistryKey;

TEST(DriveMapCache, KeepsOneMapUntilADriveIsAddedChangedOrRemoved)
{
    VL::Test::PrivateRoot root;
    const auto first = DriveMapCache::current();
    // The one drive is the root C:, which needs no registry key.
    EXPECT_EQ(1u, first->drives().size());
    EXPECT_EQ(first, DriveMapCache::current());  // nothing changed: the same map

    ASSERT_TRUE(Reg::writeValue(kDrives + L"\\E", L"Folder", Reg::Value::string(L"/tmp/e")));
    const auto added = DriveMapCache::current();
    ASSERT_TRUE(added->drive(L'E'));
    // No Type value has been written yet, so Fixed is the default.
    EXPECT_EQ(DriveType::Fixed, added->drive(L'E')->type);

    ASSERT_TRUE(Reg::writeValue(kDrives + L"\\E", L"Type", Reg::Value::string(L"removable")));
    EXPECT_EQ(DriveType::Removable, DriveMapCache::current()->drive(L'E')->type);
    EXPECT_EQ(DriveMapCache::current(), DriveMapCache::current());

    ASSERT_TRUE(Reg::deleteKey(kDrives + L"\\E"));
    EXPECT_FALSE(DriveMapCache::current()->drive(L'E'));
    // The map handed out before stays as it was for whoever holds it.
    EXPECT_TRUE(added->drive(L'E'));
}

}  // namespace
