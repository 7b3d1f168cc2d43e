// Start-up of the desktop application.
#pragma once

namespace zarvik {

// Assembles the application on this platform's webview host and runs its
// event loop until the last window has closed. Start-up failures end the
// process with status 101.
//
// A WebDriver session may drive the window only when both "--automation" is
// among the arguments (WebKitWebDriver passes it) and the environment has
// ZARVIK_ALLOW_AUTOMATION=1; other arguments are ignored.
void Run(int argc, char** argv);

}  // namespace zarvik
