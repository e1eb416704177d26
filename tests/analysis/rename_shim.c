/* rename(3) as a test wants it, for a process started with this library in LD_PRELOAD.  Only the
   moves of a save's temporaries (a file whose name starts with ".zorbel-") are touched, counted
   from 1 in the process's life:
     RENAME_SHIM_WAITS      seconds to wait before each move, comma-separated, taken in turn
     RENAME_SHIM_SIGNAL_AT  the move before which the process sends itself a signal
     RENAME_SHIM_SIGNAL     that signal's number (SIGINT when not given)
   A signal sent here is one that arrives while the moves are made: SIGINT as a Ctrl-C, SIGKILL as
   a kill -9.  Every other rename passes unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int moves;

static double wait_before(int move) {
    const char *waits = getenv("RENAME_SHIM_WAITS");
    if (!waits || !*waits) return 0;
    int count = 1;
    for (const char *c = waits; *c; ++c) count += *c == ',';
    const char *at = waits;
    for (int skip = (move - 1) % count; skip > 0; --skip) at = strchr(at, ',') + 1;
    return strtod(at, NULL);
}

int rename(const char *from, const char *to) {
    static int (*real_rename)(const char *, const char *);
    if (!real_rename) real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    const char *base = strrchr(from, '/');
    base = base ? base + 1 : from;
    if (strncmp(base, ".zorbel-", 8) == 0) {
        const int move = ++moves;
        const double seconds = wait_before(move);
        if (seconds > 0) {
            struct timespec left = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
            while (nanosleep(&left, &left) != 0) {
            }
        }
        const char *at = getenv("RENAME_SHIM_SIGNAL_AT");
        if (at && atoi(at) == move) {
            const char *signal = getenv("RENAME_SHIM_SIGNAL");
            raise(signal ? atoi(signal) : SIGINT);
        }
    }
    return real_rename(from, to);
}
