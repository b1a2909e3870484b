#pragma once
// The screens that show web pages live in a module of their own, libkestrel-web.so next to the program: the web
// engine's libraries and its GL context are loaded when one of them is first made, not at every start.
#include <QByteArray>

namespace platform {
class ViewController;
}
namespace shell {
class BaseViewController;
class MainViewController;
} // namespace shell

namespace webscreens {

// The browser tab's screen, or nullptr when the module cannot be loaded (the reason goes to the console once).
shell::BaseViewController* newWebBrowser(shell::MainViewController* parent);
// The help page showing `address` (UTF-8), or nullptr as above.
platform::ViewController* newHelpPage(const QByteArray& address);

} // namespace webscreens
