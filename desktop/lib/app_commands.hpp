// The shell's own commands: application information, opening a link in the
// system's handler, and a greeting.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/command.hpp"
#include "lib/result.hpp"

namespace zarvik {

// The support addresses the interface shows; set at build time
// (ZARVIK_SUPPORT_EMAIL, ZARVIK_SUPPORT_URL).
struct SupportContacts {
  std::string email;
  std::string url;
};
SupportContacts DefaultSupportContacts();

// Hands a URL to the system's default handler for its kind, without waiting
// for that handler. The failure text is the opener's own description.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

// True for the schemes a link may leave the app with: http, https, mailto
// and tel (the scheme compared case-insensitively).
bool IsExternalLink(std::string_view url);

// The one-line greeting of `greet`.
std::string GreetingText(const std::string& name);
// The compact, key-sorted JSON reply of `get_app_info`.
std::string AppInfoText(const SupportContacts& contacts);
// `open_url`: "URL opened", or "Failed to open URL: {}" with the reason. Only
// external-link schemes are handed on; anything else would let a page start
// arbitrary local handlers (file:, custom schemes).
Result<std::string> OpenUrl(const std::string& url, const UrlOpener& opener);

// The commands as the dispatcher runs them.
Result<std::string> GreetCommand(const Args& args);
CommandFn AppInfoCommand(SupportContacts contacts);
CommandFn OpenUrlCommand(UrlOpener opener);

}  // namespace zarvik
