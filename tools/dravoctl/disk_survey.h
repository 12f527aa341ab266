// What a fix would do to a disk: the tool reads the record tree itself (the layout of the
// record directory, the description file and the index copies) and names every damage it
// finds together with the repair a fix makes of it, or says that no fix can mend it.
#pragma once

#include <string>
#include <vector>

struct RepairNote {
    std::string what;    // "Package000/Index01.bin: header checksum wrong"
    std::string repair;  // "restored from Index00.bin", or "" when a fix cannot mend it
};

// Empty when the record tree shows no damage a fix would act on.
std::vector<RepairNote> survey_repairs(const std::string& disk);

class Json;
// The survey as indented lines on stdout, or as the array "repairs" of a JSON object.
void print_repair_notes(const std::string& disk);
void add_repair_notes(Json& j, const std::string& disk);

// The id of the live process named by the disk's lock file, 0 when none.
unsigned long live_lock_holder(const std::string& disk);
// Why a manager cannot take the disk, for a message after Initialize refused it (-5): held by
// another process (its id), a record tree that refuses writes, or the first damage the survey
// finds. Empty when none of these is seen.
std::string disk_refusal_cause(const std::string& disk);
