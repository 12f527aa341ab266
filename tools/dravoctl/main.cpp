// dravoctl: the operator's command-line tool over the public interface of the library.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <process.h>
#include <stdlib.h>
#else
#include <unistd.h>
#endif

#include "cli.h"
#include "commands.h"
#include "drives.h"
#include "output.h"

namespace {

const char* kTimeHelp = "T: epoch seconds, 'now' or local ISO 8601 such as 2026-12-22T10:00:00";

const std::vector<CommandSpec> kCommands = {
    {"format",
     "X:",
     "format a disk into record files (the record directory is recreated)",
     "Shows the progress on a terminal and ends with the disk check. --size picks the reserve that\n"
     "leaves about that many megabytes formatted; without --reserve or --size the whole free space\n"
     "is used. Ctrl-C, or 'dravoctl cancel X:' from elsewhere, cancels and removes the record tree.\n"
     "--exfat writes the drive's whole raw volume (Linux: the raw= device or image of --drive) as an\n"
     "exFAT volume holding only the record tree; on Linux the check then needs it mounted at DIR.",
     {{"reserve", "MB", "megabytes to leave free on the volume"},
      {"size", "MB", "format about this many megabytes (more than 1024)"},
      {"exfat", nullptr, "write the raw volume as exFAT (the whole partition; --reserve only sets the minimum)"}},
     cmd_format,
     1,
     1},
    {"expand",
     "X:",
     "add packages of record files in new free space, keeping the recordings",
     "Like format, but nothing is deleted: new packages follow the existing ones. The disk must check\n"
     "as formatted; a disk that does not is refused (format it first).",
     {{"reserve", "MB", "megabytes to leave free on the volume"}, {"size", "MB", "add about this many megabytes"}},
     cmd_expand,
     1,
     1},
    {"cancel",
     "X:",
     "cancel a running format or expansion of the disk",
     "A format running in another dravoctl process is told through a request file beside the\n"
     "record directory; it cancels, and the library removes the partial record tree.",
     {},
     cmd_cancel,
     1,
     1},
    {"check",
     "X:",
     "check a disk: formatted, half-baked or unformatted (exit 0 only when formatted)",
     "A disk that is not formatted is explained: which index copies are damaged, which record files\n"
     "are missing or short, and what 'dravoctl fix' would do about each.",
     {},
     cmd_check,
     1,
     1},
    {"fix",
     "X:",
     "repair a half-baked disk, keeping every recording that is consistent",
     "A damaged index copy is restored from its sound partner; record files that are missing or not\n"
     "256 MiB are made again and their index entries marked unused; AllocFiles.des is written again\n"
     "from the packages found. Shows the progress on a terminal and ends with the disk check. Ctrl-C,\n"
     "or 'dravoctl cancel-fix X:' from elsewhere, stops it after the package under way.",
     {{"exfat", nullptr, "repair a raw exFAT disk: rewrite its file-system structures, then its packages (Linux: unmounted)"}},
     cmd_fix,
     1,
     1},
    {"cancel-fix", "X:", "cancel a running fix of the disk", "", {}, cmd_cancel_fix, 1, 1},
    {"convert",
     "X:",
     "convert a disk of the older layout (_NVR_DIR_) in place; recordings are kept",
     "Rewrites both index files of every package, renames the record files, writes AllocFiles.des and\n"
     "renames the directory to KELDA_RECORD_FILE. An interrupted conversion is finished by running it\n"
     "again.",
     {},
     cmd_convert,
     1,
     1},
    {"space", "X:", "formatted space of a disk (exit 0 only when formatted)", "", {}, cmd_space, 1, 1},
    {"info",
     "",
     "space, unused record files, overwrite time and each camera's recorded ranges",
     "",
     {{"disks", "X:[,Y:...]", "the disks of the manager"}},
     cmd_info,
     0,
     0},
    {"record",
     "FILE",
     "record an MPEG program stream file as a camera hands it over",
     "The file's video stream (H.264 or MPEG-1/2 video) is split into frames and re-packed the way a\n"
     "camera sends them: one pack per frame with six stuffing bytes, a system header and stream map\n"
     "before each I-frame, then the frame's PES packets; I-frames go over as data type 1, others as 2,\n"
     "and the first 40 bytes of that stream are the stream header. Frames before the first I-frame\n"
     "are left out; other streams (audio) are not recorded.\n"
     "By default the file is imported through an extended session, each frame stamped with --start\n"
     "plus its PTS offset (default start: now minus the clip's length). --live records through a\n"
     "normal session, paced in real time. A camera id ending in '_' and three digits other than _000 or\n"
     "_001 names a picture or other session type and is refused, as are ids of 60 characters or more.\n"
     "A jump of the stream's clock (over 10 s ahead or 1 s back) is not recorded: the recording goes on\n"
     "one frame later (an import in a new segment), with a warning. Exits 1 when frames handed over\n"
     "were not all stored: the library reported failed writes or index updates, or live frames were\n"
     "dropped.",
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"live", nullptr, "record in real time through a normal session"},
      {"start", "T", "import: time of the clip's first frame"},
      {"rec-type", "N", "record type of the segments (default 1)"}},
     cmd_record,
     1,
     1},
    {"synth",
     "",
     "record synthetic camera streams from N threads, as fast as the writer takes them",
     "Camera i is PREFIXii; its stream (camera-style frames, random payload, an I-frame every 50 frames\n"
     "at 8x the size of the others) covers --minutes of stream time ending about now. Exits 1 when\n"
     "frames handed over were not all stored (the library reported failed writes or index updates).",
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"cameras", "N", "number of cameras (default 4)"},
      {"minutes", "M", "minutes of stream per camera (default 1)"},
      {"mbps", "R", "bit rate of each stream in Mbit/s (default 4)"},
      {"smart", "N", "every Nth frame (not I-frames) is also kept as smart data of type 0x40"},
      {"alarm-every", "S", "record type 2 in every other S seconds of stream (segments)"},
      {"rec-type", "N", "record type (default 1)"},
      {"prefix", "TEXT", "camera id prefix (default synth)"},
      {"start", "T", "time of the first frame"}},
     cmd_synth,
     0,
     0},
    {"list",
     "",
     "list a camera's segments in time order (start, stop, record type, bytes, file, locked)",
     kTimeHelp,
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"from", "T", "range start (default: the beginning)"},
      {"to", "T", "range end (default: the end)"}},
     cmd_list,
     0,
     0},
    {"play",
     "",
     "write a camera's recorded stream of a range, in time order",
     "A range that begins inside a segment starts at its first I-frame at or after --from; one that\n"
     "ends inside a segment stops before its first I-frame after --to.",
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"from", "T", "range start"},
      {"to", "T", "range end"},
      {"o", "FILE|-", "output file, or - for stdout"}},
     cmd_play,
     0,
     0},
    {"smart",
     "",
     "dump a camera's smart-data items",
     kTimeHelp,
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"from", "T", "range start"},
      {"to", "T", "range end"},
      {"type", "N", "only items of this type (default: all)"},
      {"bytes", "N", "payload bytes shown per item (default 16)"}},
     cmd_smart,
     0,
     0},
    {"timeline",
     "",
     "draw every camera's recordings on one time axis as an SVG file",
     "Each camera is a row: its segments coloured by record type, locked segments outlined, gaps\n"
     "between segments dashed in red, and a tick where each record file begins. Cameras without\n"
     "video segments (picture sessions) show the time ranges of their files. Every drawn element\n"
     "carries its camera, start, stop, record type and file as data attributes.",
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"from", "T", "axis start (default: the first recording)"},
      {"to", "T", "axis end (default: the last recording)"},
      {"o", "FILE.svg", "the picture"}},
     cmd_timeline,
     0,
     0},
    {"lock",
     "",
     "lock a camera's segments that overlap a range against loop overwrite",
     "Prints every segment the lock covers and the number of locked record files. The share of\n"
     "locked files is limited by the lock ratio (--ratio, percent of all record files).",
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"from", "T", "range start (default: the beginning)"},
      {"to", "T", "range end (default: the end)"},
      {"ratio", "PCT", "lock ratio of the manager (default 50)"}},
     cmd_lock,
     0,
     0},
    {"unlock",
     "",
     "unlock a camera's locked segments that lie inside a range",
     kTimeHelp,
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"from", "T", "range start (default: the beginning)"},
      {"to", "T", "range end (default: the end)"}},
     cmd_unlock,
     0,
     0},
    {"locks",
     "",
     "list the locked segments of every camera that overlap a range, one block per camera",
     kTimeHelp,
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"from", "T", "range start (default: the beginning)"},
      {"to", "T", "range end (default: the end)"}},
     cmd_locks,
     0,
     0},
    {"delete",
     "",
     "delete a camera's segments that lie wholly inside a range (locked ones stay)",
     "Record files left without a segment become unused and are reused first. The segment being\n"
     "written by a live session is never deleted.",
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"from", "T", "range start"},
      {"to", "T", "range end"}},
     cmd_delete,
     0,
     0},
    {"pic",
     "put FILE | get URL | search | export FILE DIR",
     "store, fetch, search and export snapshot pictures",
     "pic put --camera C FILE.jpg... [--addition FILE] [--type N] [--time T]   prints one URL a picture\n"
     "pic get URL -o OUT [--addition OUT2]    from the disks of --disks (default: every mapped drive)\n"
     "pic search --camera C [--from T] [--to T] [--pieces]   URLs, or the pieces (one per record file)\n"
     "pic export FILE DIR [--fast] [--variant]   every picture of a record file as DIR/*.jpg\n"
     "Without --fast the export pauses 3 s after every 40 MiB read. The manager of these commands\n"
     "keeps a fifth of the record files for pictures. Every pic put opens a new picture session,\n"
     "which starts a record file of its own: put the pictures of one camera in one call.",
     {{"disks", "X:[,Y:...]", "the disks of the manager"},
      {"camera", "ID", "camera id"},
      {"addition", "FILE", "put: addition bytes stored with the picture; get: where they go"},
      {"type", "N", "picture type (default 0)"},
      {"time", "T", "picture time (default now)"},
      {"o", "OUT", "file the picture is written to"},
      {"from", "T", "search range start (kept)"},
      {"to", "T", "search range end (not kept)"},
      {"pieces", nullptr, "list the pieces instead of the URLs"},
      {"fast", nullptr, "export without pausing"},
      {"variant", nullptr, "export the heads of the second variant instead"}},
     cmd_pic,
     1,
     1000},
    {"demo",
     "",
     "the main job: format, record synthetic and live cameras through loop overwrite, verify",
     "Maps DIR as drive D: (Linux), formats it to --size MB (never more than 4096), records the\n"
     "synthetic imports, one live camera and one snapshot camera at once; each step waits for its own\n"
     "condition (the first camera's first minute locked, the loop round the locked file, a camera\n"
     "whose recordings span two files, a reused picture file) or the time budget, then plays every\n"
     "recording back and checks it byte for byte against what was written, and downloads every\n"
     "picture URL. The library's log goes to DIR.log. A second run starts clean.",
     {{"dir", "DIR", "scratch directory (default ./dravo-demo)"},
      {"disk", "X:", "drive letter (Linux: the letter DIR is mapped to; Windows: a scratch drive)"},
      {"size", "MB", "megabytes to format (default 2560, more when --cameras needs it)"},
      {"cameras", "N", "synthetic cameras, 2 to 8 (default 4)"},
      {"mbps", "R", "bit rate of the synthetic cameras (default 8)"},
      {"throttle", "MB/s", "cap each import's and the snapshot camera's rate (default: as fast as taken)"},
      {"seconds", "S", "time budget of the recording (default 180)"},
      {"faults", nullptr,
       "after recording, remove one camera's oldest record file and tear an index copy, show the check,\n"
       "run the fix, show the check again, then verify playback as usual"}},
     cmd_demo,
     0,
     0},
};

std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

#if defined(_WIN32)
// One argument as the Windows C runtime splits a command line.
std::string quote_arg(const std::string& a) {
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) return a;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : a) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"')
            q.append(slashes * 2 + 1, '\\');
        else
            q.append(slashes, '\\');
        slashes = 0;
        q += c;
    }
    q.append(slashes * 2, '\\');
    return q + "\"";
}
#endif

// The library reads its log settings when it loads, so different settings take one restart
// of the tool with them in the environment. Returns -1 when no restart happened.
int relaunch(int argc, char** argv) {
    set_env("DRAVOCTL_CHILD", "1");
#if defined(_WIN32)
    std::vector<std::string> quoted;
    for (int i = 0; i < argc; ++i) quoted.push_back(quote_arg(argv[i]));
    std::vector<const char*> args;
    for (auto& q : quoted) args.push_back(q.c_str());
    args.push_back(nullptr);
    char self[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, self, sizeof self);
    if (n == 0 || n >= sizeof self) return -1;
    intptr_t rc = _spawnv(_P_WAIT, self, args.data());
    return rc < 0 ? -1 : int(rc);
#else
    (void)argc;
    execv("/proc/self/exe", argv);
    return -1;
#endif
}

}  // namespace

const std::vector<CommandSpec>& commands() {
    return kCommands;
}

int main(int argc, char** argv) {
    Invocation inv;
    int code = EXIT_OK;
    if (!parse_command_line(argc, argv, &inv, &code)) return code;
    if (!inv.cmd) {
        print_overall_help();
        return inv.global.help ? EXIT_OK : EXIT_USAGE;
    }
    if (inv.global.help) {
        print_command_help(*inv.cmd);
        return EXIT_OK;
    }

    // Library log settings: the command line, else the environment, else errors only to
    // stderr (the demo: warnings and errors to DIR.log).
    const bool demo = std::string(inv.cmd->name) == "demo";
    std::string level = inv.global.logLevel;
    if (level.empty()) level = env_text("DRAVO_LOG_LEVEL");
    if (level.empty()) level.assign(1, demo ? '4' : '5');
    std::string file = inv.global.logFile;
    if (file.empty()) file = env_text("DRAVO_LOG_FILE");
    std::string demoLog;
#if !defined(_WIN32)
    if (file.empty() && demo) file = demoLog = inv.value("dir", "dravo-demo") + ".log";
    const char* nullDevice = "/dev/null";
#else
    if (file.empty() && demo) file = demoLog = "dravo-demo.log";
    const char* nullDevice = "NUL";
#endif
    // synth keeps the writer's buffers full on purpose; the library logs every refusal, so its
    // log is off unless asked for (the summary reports failures and the library's reports).
    if (file.empty() && inv.global.logLevel.empty() && env_text("DRAVO_LOG_LEVEL").empty() &&
        std::string(inv.cmd->name) == "synth")
        file = nullDevice;
    // The library drops log lines it cannot write; a log file that cannot be opened is said
    // here, before anything runs.
    if (!file.empty() && demoLog.empty()) {
        FILE* f = std::fopen(file.c_str(), "a");
        if (!f)
            return inv.usage_error(std::string(inv.global.logFile.empty() ? "DRAVO_LOG_FILE " : "--log-file ") +
                                   file + " cannot be written: " + std::strerror(errno));
        std::fclose(f);
    }
    if (env_text("DRAVOCTL_CHILD").empty() &&
        (level != env_text("DRAVO_LOG_LEVEL") || file != env_text("DRAVO_LOG_FILE"))) {
        if (!demoLog.empty()) {
            if (FILE* f = std::fopen(demoLog.c_str(), "w")) std::fclose(f);  // each run's log starts empty
        }
        set_env("DRAVO_LOG_LEVEL", level);
        set_env("DRAVO_LOG_FILE", file);
        int rc = relaunch(argc, argv);
        if (rc >= 0) return rc;
        std::fprintf(stderr, "dravoctl: could not restart with the log settings; the library keeps its own\n");
    }

    std::string err;
    bool usage = false;
    if (!setup_drive_map(inv.global.drives, &err, &usage))
        return usage ? inv.usage_error(err) : report_failure(inv, err);
    return inv.cmd->run(inv);
}
