// Internal options of the storage client, for this library's own tests: not
// exported from any deliverable and not part of the C API.
#pragma once

#include <tarn/support/viinex/http/storage.h>

#include <chrono>

namespace Tarn { namespace Support { namespace Viinex { namespace Internal {

// The exchange's deadline: connect must succeed within it, and afterwards a
// request fails once this long passes without progress (at least 1 KiB more
// received). Production clients use 30 s; tests shorten it to see the
// deadline behaviours without waiting out the real one.
constexpr std::chrono::milliseconds kSTORAGE_PROGRESS_DEADLINE{30000};

// As StorageClient__Create, with another deadline.
storage_client_up_t StorageClient__CreateWithDeadline(int aMaxConcurrentDownloads,
                                                      std::chrono::milliseconds aDeadline);

}}}}  // namespace Tarn::Support::Viinex::Internal
