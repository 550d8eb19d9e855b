// The central record in a build without libpq (the Windows cross-build has
// none from Debian's packages): every call says that it is not available.
#include "record/record_store.h"

namespace {

StoreResult NotBuiltIn()
{
    StoreResult result;
    result.eStatus = StoreStatus::NotBuiltIn;
    result.strError = kRecordStoreNotBuiltIn;
    return result;
}

} // namespace

bool RecordStoreBuiltIn()
{
    return false;
}

StoreResult CheckStoreTarget(const std::string&)
{
    return NotBuiltIn();
}

StoreResult PushRecordLines(const std::string&, const std::string&, const std::vector<StoreLine>&,
                            const StoreProgress&, std::size_t, const StoreStop&, const StoreLimits&)
{
    return NotBuiltIn();
}

StoreResult QueryRecordStore(const std::string&, const StoreQuery&,
                             const std::function<void(const std::string&, const std::vector<std::string>&)>&,
                             const StoreStop&, const StoreLimits&)
{
    return NotBuiltIn();
}
