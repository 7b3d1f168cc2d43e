// Start-up of the desktop application.
#pragma once

namespace zarvik {

// Assembles the application on this platform's webview host and runs its
// event loop until the last window has closed. Start-up failures end the
// process with status 101.
void Run();

}  // namespace zarvik
