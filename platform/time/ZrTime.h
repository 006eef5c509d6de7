// The platform clock. Every wait, sleep and time of day the system uses goes
// through here, so that tests can run time faster: the platform multiplies time
// by a scale read from ZR_TIME_SCALE (default 1) and settable in-process.
// With scale 1000 a 300-second wait ends after 0.3 seconds of real time, and
// the time of day advances 1000 seconds per real second.
#pragma once

#include <cstdint>
#include <ctime>

namespace ZrTime {

// The current scale (> 0). Read from ZR_TIME_SCALE on first use.
double Scale();
// Sets the scale for the rest of the process (tests). Values <= 0 are ignored.
void SetScale(double scale);

// The platform time of day in seconds (scaled since the process first asked).
time_t Now();
// The same in milliseconds.
int64_t NowMs();

// Real milliseconds that a platform wait of `ms` lasts.
int64_t RealMs(uint64_t ms);

}  // namespace ZrTime

// Sleeps `milliseconds` of platform time.
void KASLEEP_InTeRnAl(unsigned long milliseconds, const char* source, int line);
#define KASLEEP(ms) KASLEEP_InTeRnAl((ms), __FILE__, __LINE__)
