// The model cache's view of the NFS origin (its blocking `NfsOriginAccess`
// table) filled in by this client. Each blocking call runs the asynchronous
// client on the calling thread (a blocking-pool thread) with a private
// io_context, so a session still has no thread of its own.
#pragma once

#include <memory>

#include "modules/cache/shared_origin.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::cache::origin::nfs {

/// Its sessions' call limits run on `clock`.
std::shared_ptr<NfsOriginAccess> make_nfs_origin_access(rt::ClockPtr clock);

}  // namespace mrvn::cache::origin::nfs
