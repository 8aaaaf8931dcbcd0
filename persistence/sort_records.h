#pragma once
// Sorting of event records into the entry lists of a batch.
#include "events/event_records.h"
#include "persistence/batch.h"

namespace persistence {

// Sorts one record into the batch by its kind. Records without a client id (all but `ack`)
// and `qverr` records without an error code are dropped; an `ack` whose combination maps
// to nothing is dropped. Returns the client id the record concerns ("" for none).
std::string sort_record(Batch& batch, const events::EventRecord& record);

// True when the record begins a new connection of its client (connect or will record).
bool is_connect(const events::EventRecord& record);

}  // namespace persistence
