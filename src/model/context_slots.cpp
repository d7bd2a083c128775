/*
 * Gives every slot a valid state to step before the first lookup.
 */
#include "model/context_slots.h"

namespace tarn {

ContextSlots::ContextSlots(std::int32_t historyTableSize)
    : historyTable_(historyTableSize), order1Table_(allocZeroed<BitState>(kOrder1TableSize)) {
  slot_.fill(order1Table_.get());
}

}  // namespace tarn
