// The fault part of 'dravoctl demo --faults': after the recording, the record file that holds
// the oldest recording of one camera is removed and a copy of a package index is torn the way
// a power cut during an index update tears it; the disk then checks as half baked, the fix
// runs, and the disk must check as formatted again before playback verifies every camera.
#pragma once

#include <string>
#include <vector>

#include "disk_survey.h"

class Invocation;
class Manager;
struct ManagerConfig;

struct FaultDemo {
    std::string camera;       // whose oldest record file was removed
    std::string removedFile;  // as the library names it
    std::string tornCopy;
    int checkDamaged = -1;  // the check after the damage
    int checkFixed = -1;    // the check after the fix
    std::vector<RepairNote> notes;
    double fixSeconds = 0;
    std::string problem;  // empty when the disk came back
};

// cameras: candidates for losing a file, in order of preference. The manager is closed.
FaultDemo run_fault_demo(const Invocation& inv, Manager& m, const ManagerConfig& cfg, const std::string& disk,
                         const std::vector<std::string>& cameras);
