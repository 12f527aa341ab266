// A small in-process counter table: named counters, each holding a value per object name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

void ZulCounter_Init();
void ZulCounter_Fini();
// Sets the value of counter `name` for `object`; mode 0 replaces, 1 adds.
int ZulCounter_SetCounterStateByName(const char* name, const char* object, int64_t value, int mode);
// Value of one counter for one object; 0 when absent.
int64_t ZulCounter_Get(const char* name, const char* object);
// Copy of every value of one counter.
std::map<std::string, int64_t> ZulCounter_Snapshot(const char* name);
