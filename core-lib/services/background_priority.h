// The parallel pool (oneTBB) does the index's bulk work: parsing every note of a
// rebuild, the catch-up's scans. Its worker threads run at a lower scheduling priority
// (nice 10), so that a rebuild spread over every core never delays the API's answers,
// the app's event streams or a transcription; on an idle machine it is as fast as
// before. The threads that call into the pool keep their own priority.
#pragma once

namespace lumvale::services {

// Lowers the priority of the pool's worker threads, those running and those started
// later. Idempotent; any thread may call it.
void lower_parallel_pool_priority();

}  // namespace lumvale::services
