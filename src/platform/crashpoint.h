// Named crash points for crash tests.
//
// QUARVEL_CRASH_POINT("txlog.after-write") marks a place where a test may kill
// the process. Only builds with QUARVEL_CRASH_POINTS defined (the test builds)
// compile the points in; elsewhere the macro is an empty statement. When
// compiled in, the environment variable QUARVEL_CRASH_AT names the point,
// optionally as "name:N" for the N-th time it is reached (counting from 1);
// reaching it kills the process at once with SIGKILL, as a power cut would
// stop it: no flush, no destructors. The variable is read once, on the first
// point reached. Thread-safe.
#pragma once

namespace quarvel::crashpoint {

// Where the macro goes when crash points are compiled in.
void Reached(const char* name);

}  // namespace quarvel::crashpoint

#ifdef QUARVEL_CRASH_POINTS
#define QUARVEL_CRASH_POINT(name) ::quarvel::crashpoint::Reached(name)
#else
#define QUARVEL_CRASH_POINT(name) \
  do {                            \
  } while (false)
#endif
