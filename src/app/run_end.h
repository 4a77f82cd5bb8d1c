// How a run ends once the event loop has returned.
#pragma once

class QCoreApplication;

namespace kelvane {

class Tray;

// Ends `app`'s event loop `ms` milliseconds from now and never sooner. Qt's
// default timer for two seconds or more may fire up to 5 % early, to share a
// wake-up with a whole second.
void quit_loop_after(QCoreApplication& app, int ms);

// With no question in flight, returns `status` for main to return. With one
// still in flight, ends the process at once through `end_now` (nothing its
// thread may still use is torn down), after taking the tray icon away:
// Windows keeps the icon of a vanished process in the notification area
// until the pointer passes over it.
int end_run(Tray& tray, int status, int jobs_in_flight, void (*end_now)(int));

}  // namespace kelvane
