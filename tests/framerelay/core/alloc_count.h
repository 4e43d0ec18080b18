// Counts operator new calls made by the calling thread while counting is on; the test program
// replaces the global operator new and delete (alloc_count.cpp).
#pragma once

namespace frtest {

void countAllocations(bool on);
int allocationsCounted();
// False in sanitizer builds, whose runtimes own operator new.
bool allocationsAreCounted();

}  // namespace frtest
