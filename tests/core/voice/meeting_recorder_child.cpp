// Stand-in program for the killed-recording check: records a meeting into the file it is
// given, says "recording" on its standard output once a second of it is there, then waits to
// be killed. A process of its own, so PortAudio starts fresh in it whatever the check's
// program did before.
#include <unistd.h>

#include <cstdio>

#include "core/voice/meeting_recorder.hpp"
#include "support/wait.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    orbelo::MeetingRecorder rec;
    if (!rec.start(argv[1]).value_or(false)) return 3;
    if (!orbelo::test::wait_until([&] { return rec.status().duration_s >= 1.0; })) return 4;
    std::printf("recording\n");
    std::fflush(stdout);
    for (;;) pause();
}
