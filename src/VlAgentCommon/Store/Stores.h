#pragma once
// The store layer in one include: the lock, the store template, readers and writers.
#include "VlAgentCommon/Store/StoreLock.h"
#include "VlAgentCommon/Store/StoreReader.h"
#include "VlAgentCommon/Store/StoreWriter.h"

namespace VL::Store {

using MainStore = StoreImpl::StoreImplementation<VL::DBAdapter::MainDBAdapter>;
using ScanStore = StoreImpl::StoreImplementation<VL::DBAdapter::ScanDBAdapter>;
using MonitorStore = StoreImpl::StoreImplementation<VL::DBAdapter::MonitorDBAdapter>;

}  // namespace VL::Store
